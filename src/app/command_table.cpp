// The program's command table: the one definition of `command_table` and `find_command` in the
// program; a test that drives the dispatcher or the bridge without the data-source kinds gives
// its own (see app/command_index.h).
#include "app/command_index.h"
#include "app/dispatcher.h"

#include "app/commands/connection.h"
#include "app/commands/dameng.h"
#include "app/commands/database.h"
#include "app/commands/datasource.h"
#include "app/commands/elasticsearch.h"
#include "app/commands/kafka.h"
#include "app/commands/mysql.h"
#include "app/commands/oracle.h"
#include "app/commands/postgresql.h"
#include "app/commands/query_cancellation.h"
#include "app/commands/quit.h"
#include "app/commands/rabbitmq.h"
#include "app/commands/redis.h"
#include "app/commands/rocketmq.h"
#include "app/commands/search.h"
#include "app/commands/settings.h"
#include "app/commands/sqlserver.h"
#include "app/commands/sync.h"
#include "app/commands/update.h"

namespace vn::app {
namespace {

using command_entries::immediate;
using command_entries::task;

// The table, grouped by area. Keep every name here; nothing registers behind its back.
constexpr auto kCommands = std::to_array<CommandEntry>({
    // Application shell
    task("force_quit_app", commands::force_quit_app),
    task("get_app_version", commands::get_app_version),
    task("get_cache_directory", commands::get_cache_directory),
    task("get_default_db_dir", commands::get_default_db_dir),
    task("get_launch_context", commands::get_launch_context),
    task("get_socks5_proxy", commands::get_socks5_proxy),
    task("open_external_url", commands::open_external_url),
    task("open_logs_dir", commands::open_logs_dir),
    task("set_socks5_proxy", commands::set_socks5_proxy),
    task("set_webview_zoom", commands::set_webview_zoom),
    task("check_for_updates", commands::check_for_updates),
    task("download_and_install_update", commands::download_and_install_update),
    immediate("is_write_mode", commands::is_write_mode),
    // Local database
    task("migrate_database", commands::migrate_database),
    // Data-source registry
    task("get_data_sources", commands::get_data_sources),
    task("get_data_source", commands::get_data_source),
    task("get_data_source_password", commands::get_data_source_password),
    task("create_data_source", commands::create_data_source),
    task("update_data_source", commands::update_data_source),
    task("delete_data_source", commands::delete_data_source),
    task("cleanup_expired_redis_keys", commands::cleanup_expired_redis_keys),
    task("generate_import_template", commands::generate_import_template),
    task("preview_import_file", commands::preview_import_file),
    task("import_data_sources", commands::import_data_sources),
    task("export_data_sources", commands::export_data_sources),
    task("preview_team_bundle", commands::preview_team_bundle),
    task("import_team_bundle", commands::import_team_bundle),
    task("export_team_bundle", commands::export_team_bundle),
    task("test_connection", commands::test_connection),
    task("test_connection_with_config", commands::test_connection_with_config),
    // Metadata sync
    task("sync_metadata", commands::sync_metadata),
    task("get_sync_progress", commands::get_sync_progress),
    task("get_all_sync_progress", commands::get_all_sync_progress),
    task("pause_sync", commands::pause_sync),
    task("resume_sync", commands::resume_sync),
    task("cancel_sync", commands::cancel_sync),
    task("update_auto_sync_config", commands::update_auto_sync_config),
    task("get_active_syncs", commands::get_active_syncs),
    task("cancel_all_syncs", commands::cancel_all_syncs),
    // MySQL and OceanBase
    task("execute_mysql_query", commands::execute_mysql_query),
    task("get_mysql_databases", commands::get_mysql_databases),
    task("get_mysql_tables", commands::get_mysql_tables),
    task("get_mysql_table_ddl", commands::get_mysql_table_ddl),
    task("get_mysql_table_structure", commands::get_mysql_table_structure),
    task("get_mysql_table_indexes", commands::get_mysql_table_indexes),
    task("execute_oceanbase_query", commands::execute_oceanbase_query),
    task("get_oceanbase_databases", commands::get_oceanbase_databases),
    task("get_oceanbase_tables", commands::get_oceanbase_tables),
    task("get_oceanbase_table_ddl", commands::get_oceanbase_table_ddl),
    task("get_oceanbase_table_structure", commands::get_oceanbase_table_structure),
    task("get_oceanbase_table_indexes", commands::get_oceanbase_table_indexes),
    // Oracle
    task("get_oracle_schemas", commands::get_oracle_schemas),
    task("get_oracle_tables", commands::get_oracle_tables),
    task("get_oracle_views", commands::get_oracle_views),
    task("get_oracle_view_ddl", commands::get_oracle_view_ddl),
    task("get_oracle_table_ddl", commands::get_oracle_table_ddl),
    task("get_oracle_table_structure", commands::get_oracle_table_structure),
    task("get_oracle_table_indexes", commands::get_oracle_table_indexes),
    task("execute_oracle_query", commands::execute_oracle_query),
    // Dameng
    task("get_dameng_schemas", commands::get_dameng_schemas),
    task("get_dameng_tables", commands::get_dameng_tables),
    task("get_dameng_views", commands::get_dameng_views),
    task("get_dameng_view_ddl", commands::get_dameng_view_ddl),
    task("get_dameng_table_ddl", commands::get_dameng_table_ddl),
    task("get_dameng_table_structure", commands::get_dameng_table_structure),
    task("get_dameng_table_indexes", commands::get_dameng_table_indexes),
    task("execute_dameng_query", commands::execute_dameng_query),
    // Query execution core
    immediate("cancel_datasource_query", commands::cancel_datasource_query),
    // PostgreSQL
    task("execute_postgresql_query", commands::execute_postgresql_query),
    task("get_postgresql_databases", commands::get_postgresql_databases),
    task("get_postgresql_schemas", commands::get_postgresql_schemas),
    task("get_postgresql_tables", commands::get_postgresql_tables),
    task("get_postgresql_views", commands::get_postgresql_views),
    task("get_postgresql_materialized_views", commands::get_postgresql_materialized_views),
    task("get_postgresql_view_ddl", commands::get_postgresql_view_ddl),
    task("get_postgresql_table_ddl", commands::get_postgresql_table_ddl),
    task("get_postgresql_table_structure", commands::get_postgresql_table_structure),
    task("get_postgresql_table_indexes", commands::get_postgresql_table_indexes),
    // Redis
    task("get_redis_db_size", commands::get_redis_db_size),
    task("get_redis_key_info", commands::get_redis_key_info),
    task("get_redis_key_value", commands::get_redis_key_value),
    task("get_redis_key_length", commands::get_redis_key_length),
    task("check_redis_key_exists", commands::check_redis_key_exists),
    task("get_redis_list_range", commands::get_redis_list_range),
    task("get_redis_set_members", commands::get_redis_set_members),
    task("get_redis_zset_range", commands::get_redis_zset_range),
    task("get_redis_hash_fields", commands::get_redis_hash_fields),
    task("get_redis_stream_entries", commands::get_redis_stream_entries),
    task("scan_redis_keys", commands::scan_redis_keys),
    task("search_redis_keys", commands::search_redis_keys),
    task("sync_redis_keys", commands::sync_redis_keys),
    // Search, favourites, environments and statistics
    task("search_suggestions", commands::search_suggestions),
    task("search_metadata", commands::search_metadata),
    task("get_environments", commands::get_environments),
    task("create_environment", commands::create_environment),
    task("update_environment", commands::update_environment),
    task("delete_environment", commands::delete_environment),
    task("get_favorites", commands::get_favorites),
    task("add_favorite", commands::add_favorite),
    task("remove_favorite", commands::remove_favorite),
    task("remove_favorite_by_path", commands::remove_favorite_by_path),
    task("is_favorited", commands::is_favorited),
    task("rename_favorite", commands::rename_favorite),
    task("update_favorite", commands::update_favorite),
    task("get_system_stats", commands::get_system_stats),
    // Elasticsearch
    task("get_elasticsearch_indices", commands::get_elasticsearch_indices),
    task("get_elasticsearch_mapping", commands::get_elasticsearch_mapping),
    task("search_elasticsearch_documents", commands::search_elasticsearch_documents),
    task("search_elasticsearch_dsl", commands::search_elasticsearch_dsl),
    // Kafka
    task("get_kafka_topics", commands::get_kafka_topics),
    task("get_kafka_partitions", commands::get_kafka_partitions),
    task("get_kafka_messages", commands::get_kafka_messages),
    // RabbitMQ
    task("get_rabbitmq_queues", commands::get_rabbitmq_queues),
    task("get_rabbitmq_exchanges", commands::get_rabbitmq_exchanges),
    task("get_rabbitmq_queue_messages", commands::get_rabbitmq_queue_messages),
    // RocketMQ
    task("get_rocketmq_topics", commands::get_rocketmq_topics),
    task("get_rocketmq_topic_queues", commands::get_rocketmq_topic_queues),
    task("get_rocketmq_messages", commands::get_rocketmq_messages),
    task("get_rocketmq_consumer_groups", commands::get_rocketmq_consumer_groups),
    task("get_rocketmq_consumer_group_progress", commands::get_rocketmq_consumer_group_progress),
    // SQL Server
    task("execute_sqlserver_query", commands::execute_sqlserver_query),
    task("get_sqlserver_databases", commands::get_sqlserver_databases),
    task("get_sqlserver_schemas", commands::get_sqlserver_schemas),
    task("get_sqlserver_tables", commands::get_sqlserver_tables),
    task("get_sqlserver_views", commands::get_sqlserver_views),
    task("get_sqlserver_table_indexes", commands::get_sqlserver_table_indexes),
    task("get_sqlserver_table_structure", commands::get_sqlserver_table_structure),
    task("get_sqlserver_table_ddl", commands::get_sqlserver_table_ddl),
    task("get_sqlserver_view_ddl", commands::get_sqlserver_view_ddl),
});

}  // namespace

// Stands after the unnamed namespace has closed, because the two functions it defines need
// external linkage, and inside vn::app, because the macro writes CommandEntry unqualified. A badly
// formed or repeated name in kCommands stops the build here. command_table() gives a span over
// kCommands in the order written above, while find_command() returns a pointer into its own copy
// sorted by length, so an entry's address differs between the two. "pause_sync", the only 10-byte
// name, gives first_[10] = 0 and first_[11] = 1, hence one comparison.
// "get_rocketmq_consumer_group_progress" has exactly 36 bytes, so a longer name needs
// kMaxCommandNameLength raised first.
VN_DEFINE_COMMAND_TABLE(kCommands)

}  // namespace vn::app
