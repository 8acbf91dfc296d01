#include "kinds/kafka/client.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "connect/client_limits.h"
#include "log/log.h"
#include "net/resolver.h"
#include "net/socks5_tunnel.h"
#include "net/step_deadline.h"
#include "net/tcp_connect.h"
#include "query/cancellation.h"
#include "records/conversions.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "runtime/spawn.h"

namespace vn::kinds::kafka {
namespace {

using Clock = std::chrono::steady_clock;

// How long an abandoned library call is waited for after it was asked to stop.
constexpr std::chrono::milliseconds kStopWait{200};
// The library's waits are cut into slices so that a stop is seen within one.
constexpr int kSliceMs = 50;
constexpr std::uint16_t kDefaultPort = 9092;
// The largest response the client takes from a broker: the library holds a response whole, so a
// peer that announces a huge one and sends on costs at most this much. A read whose window asks
// for more raises it to the window.
constexpr std::int64_t kReplyBound = std::int64_t{32} << 20;
constexpr std::int64_t kResponseOverhead = 512;
// The cluster's own bookkeeping topics, left out of every listing.
constexpr std::string_view kInternalTopics[] = {"__consumer_offsets", "__transaction_state"};

bool network_code(rd_kafka_resp_err_t e) {
  switch (e) {
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
      return true;
    default:
      return false;
  }
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// What one library call gave: a value, or the library's code and text.
template <class T>
struct Call {
  std::optional<T> value;
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
  std::string text;

  static Call fail(rd_kafka_resp_err_t c, std::string t) { return Call{std::nullopt, c, std::move(t)}; }
  static Call fail(rd_kafka_resp_err_t c) { return Call{std::nullopt, c, rd_kafka_err2str(c)}; }
};

// One operation's client: the library handle, the partition handle of a read, and in proxy
// mode the tunnels of every broker the client met. Destroyed off the runtime threads (the
// library joins its threads there), after which the tunnels close.
class Session {
 public:
  Session(asio::any_io_executor executor, std::optional<std::string> proxy, KafkaTimings timings,
          const runtime::ClientLimit& places)
      : executor_(std::move(executor)), proxy_(std::move(proxy)), timings_(timings), places_(&places) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    stopping_ = true;
    if (consuming_) rd_kafka_consume_stop(topic_, partition_);
    if (topic_ != nullptr) rd_kafka_topic_destroy(topic_);
    if (rk_ != nullptr) rd_kafka_destroy(rk_);
  }

  const std::optional<std::string>& proxy() const { return proxy_; }
  const KafkaTimings& timings() const { return timings_; }
  const runtime::ClientLimit& places() const { return *places_; }
  const asio::any_io_executor& executor() const { return executor_; }
  bool stopping() const { return stopping_.load(); }

  // Asks the running call to end and resets every tunnelled connection.
  void halt() {
    stopping_ = true;
    std::lock_guard lock(mutex_);
    for (auto& [key, tunnel] : tunnels_) tunnel->abort();
  }

  void add_tunnel(const BrokerAddress& to, std::unique_ptr<net::Socks5Tunnel> tunnel) {
    std::lock_guard lock(mutex_);
    tunnels_.emplace(std::make_pair(to.host, to.port), std::move(tunnel));
  }

  // The addresses of a broker name, by the runtime's resolver (on a library thread). The wait
  // ends with the step's deadline or a stop, whatever the name service does: the lookup is then
  // given up, and the library's thread is free to end.
  Result<std::vector<net::Tcp::endpoint>> look_up(const std::string& host, std::uint16_t port) {
    if (auto literal = net::parse_ip_literal(host)) return std::vector<net::Tcp::endpoint>{{*literal, port}};
    if (stopping_) return err("stopped");
    auto answer = asio::co_spawn(executor_, net::within(timings_.step, net::resolve(host, port)), asio::use_future);
    while (answer.wait_for(std::chrono::milliseconds(kSliceMs)) != std::future_status::ready) {
      if (stopping_) return err("stopped");
    }
    // A library thread must not throw: a lookup whose answer never came (its work dropped as the
    // runtime stops) is a failed one.
    try {
      auto found = answer.get();
      if (!found) return err("timed out");
      return std::move(*found);
    } catch (const std::exception& e) {
      return err(e.what());
    }
  }

  // The loopback port of the tunnel to host:port, made on first use (on a library thread).
  std::optional<std::uint16_t> tunnel_port(const std::string& host, std::uint16_t port) {
    const auto key = std::make_pair(host, port);
    {
      std::lock_guard lock(mutex_);
      if (auto it = tunnels_.find(key); it != tunnels_.end()) return it->second->port();
    }
    if (stopping_ || !proxy_) return std::nullopt;
    // The making may outlast this wait (the library's lookup gives up after one step): it owns
    // the texts it works on.
    auto made = asio::co_spawn(executor_, net::create_socks5_tunnel(*proxy_, host, port), asio::use_future);
    if (made.wait_for(timings_.step) != std::future_status::ready) return std::nullopt;
    Result<std::unique_ptr<net::Socks5Tunnel>> tunnel = err("no tunnel");
    try {
      tunnel = made.get();
    } catch (const std::exception& e) {
      tunnel = err(e.what());
    }
    if (!tunnel) {
      log::debug(kLogTarget, "No tunnel to broker {}:{}: {}", host, port, tunnel.error());
      return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      (*tunnel)->abort();
      return std::nullopt;
    }
    auto [it, inserted] = tunnels_.emplace(key, std::move(*tunnel));
    return it->second->port();
  }

  bool tunnel_failed() {
    std::lock_guard lock(mutex_);
    return std::any_of(tunnels_.begin(), tunnels_.end(), [](const auto& t) { return t.second->proxy_failed(); });
  }

  // The library's error reports while the client is being built.
  void note_error(int code, const char* reason) {
    std::lock_guard lock(mutex_);
    if (code == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
      all_down_ = true;
      if (!first_error_) first_error_ = reason;
    } else if (!first_error_) {
      first_error_ = reason;
    }
    if (code == RD_KAFKA_RESP_ERR__FATAL) fatal_ = true;
  }
  std::optional<std::string> build_failure() {
    std::lock_guard lock(mutex_);
    if (all_down_ || fatal_) return first_error_.value_or("all brokers are down");
    return std::nullopt;
  }

  rd_kafka_t* rk_ = nullptr;
  rd_kafka_topic_t* topic_ = nullptr;
  std::int32_t partition_ = 0;
  bool consuming_ = false;

 private:
  asio::any_io_executor executor_;
  std::optional<std::string> proxy_;
  KafkaTimings timings_;
  const runtime::ClientLimit* places_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::map<std::pair<std::string, std::uint16_t>, std::unique_ptr<net::Socks5Tunnel>> tunnels_;
  std::optional<std::string> first_error_;
  bool all_down_ = false;
  bool fatal_ = false;
};

using SessionPtr = std::shared_ptr<Session>;

// The resolve hook's answer: one allocation per address, freed by the hook's own free call.
struct AddressNode {
  addrinfo info{};
  sockaddr_storage address{};
};

addrinfo* address_list(const std::vector<net::Tcp::endpoint>& endpoints, const addrinfo* hints) {
  addrinfo* head = nullptr;
  addrinfo** tail = &head;
  for (const auto& e : endpoints) {
    const int family = e.protocol().family();
    if (hints != nullptr && hints->ai_family != AF_UNSPEC && hints->ai_family != family) continue;
    auto* node = new AddressNode;
    std::memcpy(&node->address, e.data(), e.size());
    node->info.ai_family = family;
    node->info.ai_socktype = SOCK_STREAM;
    node->info.ai_protocol = IPPROTO_TCP;
    node->info.ai_addrlen = static_cast<socklen_t>(e.size());
    node->info.ai_addr = reinterpret_cast<sockaddr*>(&node->address);
    *tail = &node->info;
    tail = &node->info.ai_next;
  }
  return head;
}

void free_address_list(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    delete reinterpret_cast<AddressNode*>(list);
    list = next;
  }
}

// Every broker name the client resolves, the bootstrap brokers' and those the cluster names: in
// proxy mode the loopback address of its tunnel, directly the addresses the runtime's resolver
// finds. The library's own lookup (which nothing can end) is never used.
int resolve_broker(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res,
                   void* opaque) {
  if (node == nullptr && service == nullptr && hints == nullptr) {
    if (res != nullptr) free_address_list(*res);
    return 0;
  }
  auto* session = static_cast<Session*>(opaque);
  if (node == nullptr || session == nullptr) return EAI_NONAME;
  std::uint16_t port = kDefaultPort;
  if (service != nullptr && *service != '\0') {
    std::string_view text(service);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return EAI_SERVICE;
  }
  std::vector<net::Tcp::endpoint> endpoints;
  if (session->proxy()) {
    auto local = session->tunnel_port(node, port);
    if (!local) return EAI_FAIL;
    endpoints.emplace_back(asio::ip::address_v4::loopback(), *local);
  } else {
    auto found = session->look_up(node, port);
    if (!found) {
      log::debug(kLogTarget, "No address of broker {}:{}: {}", node, port, found.error());
      return EAI_NONAME;
    }
    endpoints = std::move(*found);
  }
  *res = address_list(endpoints, hints);
  return *res != nullptr ? 0 : EAI_FAMILY;
}

void on_error(rd_kafka_t*, int code, const char* reason, void* opaque) {
  log::debug(kLogTarget, "client error {}: {}", rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(code)),
             reason != nullptr ? reason : "");
  if (opaque != nullptr) static_cast<Session*>(opaque)->note_error(code, reason != nullptr ? reason : "");
}

void on_log(const rd_kafka_t*, int level, const char* facility, const char* line) {
  log::debug(kLogTarget, "librdkafka {} {}: {}", level, facility != nullptr ? facility : "",
             line != nullptr ? line : "");
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// Builds the client and waits until a broker has answered, or the library has given up on
// every bootstrap broker.
Call<bool> build_client(Session& s, const std::string& bootstrap, const Settings& settings,
                        Clock::time_point deadline) {
  char errstr[512] = {};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Settings all = {{"bootstrap.servers", bootstrap},
                  {"allow.auto.create.topics", "false"},
                  {"fetch.max.bytes", std::to_string(kReplyBound - kResponseOverhead)},
                  {"receive.message.max.bytes", std::to_string(kReplyBound)}};
  all.insert(all.end(), settings.begin(), settings.end());
  for (const auto& [key, value] : all) {
    if (rd_kafka_conf_set(conf, key.c_str(), value.c_str(), errstr, sizeof errstr) != RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Call<bool>::fail(RD_KAFKA_RESP_ERR__INVALID_ARG, errstr);
    }
  }
  rd_kafka_conf_set_opaque(conf, &s);
  rd_kafka_conf_set_error_cb(conf, on_error);
  rd_kafka_conf_set_log_cb(conf, on_log);
  rd_kafka_conf_set_resolve_cb(conf, resolve_broker);
  s.rk_ = rd_kafka_new(RD_KAFKA_CONSUMER, conf, errstr, sizeof errstr);
  if (s.rk_ == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Call<bool>::fail(RD_KAFKA_RESP_ERR__FAIL, errstr);
  }
  // A request for no topic proves that a broker answers. Until one is reachable the wait is
  // sliced, so that the library's error reports and a stop are seen; once a request is out
  // the answer is waited for.
  int slice = kSliceMs;
  for (;;) {
    if (s.stopping()) return Call<bool>::fail(RD_KAFKA_RESP_ERR__DESTROY);
    const int left = remaining_ms(deadline);
    if (left == 0) return Call<bool>::fail(RD_KAFKA_RESP_ERR__TIMED_OUT);
    const struct rd_kafka_metadata* md = nullptr;
    const rd_kafka_resp_err_t e = rd_kafka_metadata(s.rk_, 0, nullptr, &md, std::min(slice, left));
    if (e == RD_KAFKA_RESP_ERR_NO_ERROR) {
      rd_kafka_metadata_destroy(md);
      return Call<bool>{true};
    }
    rd_kafka_poll(s.rk_, 0);
    if (auto failure = s.build_failure()) return Call<bool>::fail(RD_KAFKA_RESP_ERR__TRANSPORT, *failure);
    if (e == RD_KAFKA_RESP_ERR__TIMED_OUT) {
      slice = left;
    } else if (e != RD_KAFKA_RESP_ERR__TRANSPORT) {
      return Call<bool>::fail(e);
    }
  }
}

Call<std::vector<records::KafkaTopicView>> list_topics(Session& s, Clock::time_point deadline) {
  using R = Call<std::vector<records::KafkaTopicView>>;
  const struct rd_kafka_metadata* md = nullptr;
  const rd_kafka_resp_err_t e = rd_kafka_metadata(s.rk_, 1, nullptr, &md, std::max(1, remaining_ms(deadline)));
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return R::fail(e);
  std::vector<records::KafkaTopicView> topics;
  topics.reserve(static_cast<std::size_t>(md->topic_cnt));
  for (int i = 0; i < md->topic_cnt; ++i) {
    const auto& t = md->topics[i];
    std::string_view name = t.topic != nullptr ? t.topic : "";
    if (std::find(std::begin(kInternalTopics), std::end(kInternalTopics), name) != std::end(kInternalTopics))
      continue;
    records::KafkaTopicView view{std::string(name), {}};
    for (int p = 0; p < t.partition_cnt; ++p) view.partitions.insert(t.partitions[p].id);
    topics.push_back(std::move(view));
  }
  rd_kafka_metadata_destroy(md);
  return R{std::move(topics)};
}

// The partition handle, only for a topic and partition the listing has: a request naming a
// topic the cluster lacks could make a broker create it.
Call<bool> open_partition(Session& s, const std::string& topic, std::int32_t partition,
                          Clock::time_point deadline) {
  auto listed = list_topics(s, deadline);
  if (!listed.value) return Call<bool>::fail(listed.code, std::move(listed.text));
  auto it = std::find_if(listed.value->begin(), listed.value->end(),
                         [&](const records::KafkaTopicView& t) { return t.name == topic; });
  if (it == listed.value->end())
    return Call<bool>::fail(RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART, fmt::format("Topic {} not found", topic));
  if (!it->partitions.contains(partition)) {
    return Call<bool>::fail(RD_KAFKA_RESP_ERR_UNKNOWN_TOPIC_OR_PART,
                            fmt::format("Partition {} not found in topic {}", partition, topic));
  }
  s.topic_ = rd_kafka_topic_new(s.rk_, topic.c_str(), nullptr);
  if (s.topic_ == nullptr) return Call<bool>::fail(rd_kafka_last_error());
  s.partition_ = partition;
  return Call<bool>{true};
}

// The latest (-1) or earliest (-2) offset of the partition.
Call<std::int64_t> query_offset(Session& s, std::int64_t which, Clock::time_point deadline) {
  rd_kafka_topic_partition_list_t* list = rd_kafka_topic_partition_list_new(1);
  rd_kafka_topic_partition_t* p = rd_kafka_topic_partition_list_add(list, rd_kafka_topic_name(s.topic_), s.partition_);
  p->offset = which;
  rd_kafka_resp_err_t e = rd_kafka_offsets_for_times(s.rk_, list, std::max(1, remaining_ms(deadline)));
  if (e == RD_KAFKA_RESP_ERR_NO_ERROR) e = p->err;
  const std::int64_t offset = p->offset;
  rd_kafka_topic_partition_list_destroy(list);
  if (e != RD_KAFKA_RESP_ERR_NO_ERROR) return Call<std::int64_t>::fail(e);
  return Call<std::int64_t>{offset};
}

bool out_of_range(rd_kafka_resp_err_t e) {
  return e == RD_KAFKA_RESP_ERR_OFFSET_OUT_OF_RANGE || e == RD_KAFKA_RESP_ERR__AUTO_OFFSET_RESET;
}

// Reads the window's records in offset order, until its last offset, the partition's end, or
// the deadline.
Call<std::vector<records::KafkaMessage>> consume_window(Session& s, OffsetWindow w, Clock::time_point deadline) {
  using R = Call<std::vector<records::KafkaMessage>>;
  if (rd_kafka_consume_start(s.topic_, s.partition_, w.first) == -1) return R::fail(rd_kafka_last_error());
  s.consuming_ = true;
  auto stop = [&s] {
    rd_kafka_consume_stop(s.topic_, s.partition_);
    s.consuming_ = false;
  };
  std::vector<records::KafkaMessage> out;
  for (;;) {
    if (s.stopping()) {
      stop();
      return R::fail(RD_KAFKA_RESP_ERR__DESTROY);
    }
    const int left = remaining_ms(deadline);
    if (left == 0) {
      stop();
      return R::fail(RD_KAFKA_RESP_ERR__TIMED_OUT);
    }
    rd_kafka_message_t* m = rd_kafka_consume(s.topic_, s.partition_, std::min(kSliceMs, left));
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      rd_kafka_message_destroy(m);
      break;
    }
    if (m->err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      auto failed = R::fail(m->err, rd_kafka_message_errstr(m));
      rd_kafka_message_destroy(m);
      stop();
      return failed;
    }
    const std::int64_t offset = m->offset;
    if (offset >= w.first && offset < w.end) {
      records::KafkaRecordView view;
      if (m->key != nullptr) view.key = std::string_view(static_cast<const char*>(m->key), m->key_len);
      if (m->payload != nullptr)
        view.value = std::string_view(static_cast<const char*>(m->payload), m->len);
      rd_kafka_timestamp_type_t type;
      view.timestamp_ms = rd_kafka_message_timestamp(m, &type);
      view.offset = offset;
      out.push_back(records::kafka_message_from_record(view, s.partition_));
    }
    rd_kafka_message_destroy(m);
    if (offset >= w.end - 1) break;
  }
  stop();
  return R{std::move(out)};
}

// Hands the session's last reference to the general lane, where the library may join its threads.
asio::awaitable<void> release_session(SessionPtr session) {
  auto drop = [s = std::move(session)]() mutable { s.reset(); };
  co_await runtime::run_blocking(std::move(drop));
}

struct SessionOwner {
  SessionPtr session;
  ~SessionOwner() {
    if (!session) return;
    auto executor = session->executor();
    runtime::spawn(executor, release_session(std::move(session)));
  }
};

struct StepTexts {
  std::string_view timeout;  // whole
  std::string_view failure;  // "... {}"
};

constexpr StepTexts kBuildTexts{"Connection timed out after 10 seconds", "Connection failed: {}"};
constexpr StepTexts kListTexts{"List topics timed out after 10 seconds", "Failed to list topics: {}"};
constexpr StepTexts kHandleTexts{"Get partition client timed out after 10 seconds",
                                 "Failed to get partition client: {}"};
constexpr StepTexts kLatestTexts{"Get offset timed out after 10 seconds", "Failed to get latest offset: {}"};
constexpr StepTexts kEarliestTexts{"Get earliest offset timed out after 10 seconds",
                                   "Failed to get earliest offset: {}"};
constexpr StepTexts kFetchTexts{"Fetch records timed out after 10 seconds", "Failed to fetch records: {}"};

void note_failure(const FailureNote& note, bool network) {
  if (note) note->network = network;
}

void note_step_failure(const FailureNote& note, Session& s, bool network) {
  if (!note) return;
  note->tunnel = s.tunnel_failed();
  note->network = network || note->tunnel;
}

// One network step: the library call on the client lane under the step's deadline. The
// deadline answers at once; the call is then asked to stop.
template <class T, class F>
asio::awaitable<Result<T>> run_step(SessionPtr s, StepTexts texts, FailureNote note, F fn,
                                    rd_kafka_resp_err_t* failed_code = nullptr) {
  const auto deadline = Clock::now() + s->timings().step;
  auto work = [s, fn = std::move(fn), deadline]() mutable { return fn(*s, deadline); };
  auto stop = [s] { s->halt(); };
  auto call = runtime::run_blocking_client(s->places(), std::move(work), std::move(stop), kStopWait);
  std::optional<Call<T>> r = co_await runtime::with_deadline(std::move(call), s->timings().step);
  if (!r || r->code == RD_KAFKA_RESP_ERR__TIMED_OUT) {
    note_step_failure(note, *s, true);
    co_return Err{std::string(texts.timeout)};
  }
  if (!r->value) {
    if (failed_code != nullptr) *failed_code = r->code;
    note_step_failure(note, *s, network_code(r->code));
    co_return Err{fmt::format(fmt::runtime(texts.failure), r->text)};
  }
  co_return std::move(*r->value);
}

std::string bootstrap_entry(const std::string& host, std::uint16_t port) {
  const bool bracket = host.find(':') != std::string::npos && !host.starts_with('[');
  return bracket ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// The bootstrap list the library is given: each entry's host bracketed when it holds colons.
// In proxy mode each entry gets its tunnel first (entries without ":" are left out).
asio::awaitable<Result<std::string>> bootstrap_list(const KafkaConfig& config, Session& s, const FailureNote& note) {
  std::vector<std::string> entries;
  for (const auto& entry : config.brokers) {
    if (s.proxy()) {
      auto to = split_broker_entry(entry);
      if (!to) continue;
      auto tunnel = co_await net::create_socks5_tunnel(*s.proxy(), to->host, to->port);
      if (!tunnel) {
        note_failure(note, true);
        co_return Err{std::move(tunnel).error()};
      }
      s.add_tunnel(*to, std::move(*tunnel));
      entries.push_back(bootstrap_entry(to->host, to->port));
      continue;
    }
    const auto colon = entry.rfind(':');
    if (colon == std::string::npos) {
      entries.push_back(entry);
      continue;
    }
    std::string_view port_text = std::string_view(entry).substr(colon + 1);
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0) {
      note_failure(note, false);
      co_return errf("Connection failed: invalid port {}", port_text);
    }
    entries.push_back(bootstrap_entry(entry.substr(0, colon), port));
  }
  std::string joined;
  for (const auto& e : entries) {
    if (!joined.empty()) joined += ',';
    joined += e;
  }
  co_return joined;
}

// Tunnels (proxy mode), then the client, built and answering.
asio::awaitable<Result<SessionPtr>> open_client(KafkaConfig config, KafkaTimings timings, Settings settings,
                                                FailureNote note) {
  auto executor = co_await asio::this_coro::executor;
  // One cluster's calls are told apart by its bootstrap list, as it was saved.
  std::string cluster;
  for (const auto& b : config.brokers) cluster += (cluster.empty() ? "" : ",") + b;
  const runtime::ClientLimit& places = connect::client_limit(records::DataSourceKind::kafka, cluster, 0);
  auto session = std::make_shared<Session>(executor, config.proxy, timings, places);
  SessionOwner owner{session};
  auto bootstrap = co_await bootstrap_list(config, *session, note);
  if (!bootstrap) co_return Err{std::move(bootstrap).error()};
  auto build = [list = std::move(*bootstrap), settings = std::move(settings)](Session& s,
                                                                             Clock::time_point deadline) {
    return build_client(s, list, settings, deadline);
  };
  auto built = co_await run_step<bool>(session, kBuildTexts, note, std::move(build));
  if (!built) co_return Err{std::move(built).error()};
  owner.session.reset();
  co_return session;
}

asio::awaitable<Result<std::vector<records::KafkaTopicView>>> connect_and_list(KafkaConfig config,
                                                                               KafkaTimings timings,
                                                                               FailureNote note) {
  auto session = co_await open_client(std::move(config), timings, {}, note);
  if (!session) co_return Err{std::move(session).error()};
  SessionOwner owner{*session};
  auto list = [](Session& s, Clock::time_point deadline) { return list_topics(s, deadline); };
  co_return co_await run_step<std::vector<records::KafkaTopicView>>(*session, kListTexts, note, std::move(list));
}

}  // namespace

std::optional<BrokerAddress> split_broker_entry(std::string_view entry) {
  const auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  BrokerAddress out{std::string(entry.substr(0, colon)), kDefaultPort};
  std::string_view text = entry.substr(colon + 1);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (!text.empty() && text.front() != '-' && text.front() != '+' && ec == std::errc() &&
      end == text.data() + text.size())
    out.port = port;
  return out;
}

std::int32_t fetch_window_bytes(std::uint64_t limit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (limit > kMax / 1024) return static_cast<std::int32_t>(kMax);
  return static_cast<std::int32_t>(limit * 1024);
}

OffsetWindow choose_window(std::int64_t earliest, std::int64_t latest, std::optional<std::int64_t> start,
                           std::uint64_t limit) {
  if (earliest >= latest) return {latest, latest};
  if (start) {
    const std::int64_t first = std::min(std::max(*start, earliest), latest - 1);
    const auto room = static_cast<std::uint64_t>(latest - first);
    return {first, first + static_cast<std::int64_t>(std::min(limit, room))};
  }
  const auto held = static_cast<std::uint64_t>(latest - earliest);
  return {latest - static_cast<std::int64_t>(std::min(limit, held)), latest};
}

asio::awaitable<Result<std::vector<std::string>>> list_kafka_topics(KafkaConfig config, KafkaTimings timings) {
  auto topics = co_await connect_and_list(std::move(config), timings, {});
  if (!topics) co_return Err{std::move(topics).error()};
  co_return records::kafka_topic_names(*topics);
}

asio::awaitable<Result<std::vector<std::string>>> get_kafka_topic_names(KafkaConfig config, KafkaTimings timings,
                                                                        FailureNote note) {
  auto topics = co_await connect_and_list(std::move(config), timings, note);
  if (!topics) co_return errf("Failed to get topics: {}", topics.error());
  co_return records::kafka_topic_names(*topics);
}

asio::awaitable<Result<std::vector<std::int32_t>>> get_kafka_partition_ids(KafkaConfig config, std::string topic,
                                                                           KafkaTimings timings,
                                                                           FailureNote note) {
  auto topics = co_await connect_and_list(std::move(config), timings, note);
  if (!topics) co_return errf("Failed to get partitions: {}", topics.error());
  for (const auto& t : *topics) {
    if (t.name == topic) co_return std::vector<std::int32_t>(t.partitions.begin(), t.partitions.end());
  }
  note_failure(note, false);
  co_return errf("Failed to get partitions: Topic {} not found", topic);
}

namespace {

constexpr std::int64_t kMaxSpan = std::numeric_limits<std::int64_t>::max();

// The records of one window. A refused start offset (retention moved on since the offsets were
// read) is read once more from the earliest offset the cluster reports then, which is noted in
// `earliest`.
asio::awaitable<Result<std::vector<records::KafkaMessage>>> read_window(SessionPtr session, OffsetWindow w,
                                                                       std::int64_t* earliest, FailureNote note) {
  using Messages = std::vector<records::KafkaMessage>;
  auto fetch_from = [](OffsetWindow w) {
    return [w](Session& s, Clock::time_point deadline) { return consume_window(s, w, deadline); };
  };
  rd_kafka_resp_err_t code = RD_KAFKA_RESP_ERR_NO_ERROR;
  auto fetched = co_await run_step<Messages>(session, kFetchTexts, note, fetch_from(w), &code);
  if (!fetched && out_of_range(code)) {
    auto earliest_call = [](Session& s, Clock::time_point deadline) { return query_offset(s, -2, deadline); };
    auto again = co_await run_step<std::int64_t>(session, kEarliestTexts, note, earliest_call);
    if (!again) co_return Err{std::move(again).error()};
    *earliest = std::max(*earliest, *again);
    w.first = std::max(w.first, *again);
    if (w.empty()) co_return Messages{};
    fetched = co_await run_step<Messages>(session, kFetchTexts, note, fetch_from(w));
  }
  co_return fetched;
}

}  // namespace

asio::awaitable<Result<std::vector<records::KafkaMessage>>> fetch_kafka_records(
    KafkaConfig config, std::string topic, std::int32_t partition, std::optional<std::int64_t> start,
    std::uint64_t limit, KafkaTimings timings, FailureNote note) {
  using Messages = std::vector<records::KafkaMessage>;
  // One fetch asks at most the window's bytes of the partition; the library fetches on while
  // the window is short. A record larger than the window still comes whole.
  const std::int32_t window = fetch_window_bytes(limit);
  const std::int64_t per_partition = std::clamp<std::int64_t>(window, 1, 1'000'000'000);
  const std::int64_t per_fetch = std::max<std::int64_t>(per_partition, kReplyBound - kResponseOverhead);
  const std::uint64_t queued = std::clamp<std::uint64_t>(limit, 1, 10'000'000);
  Settings settings = {{"enable.partition.eof", "true"},
                       {"auto.offset.reset", "error"},
                       {"fetch.wait.max.ms", std::to_string(timings.fetch_wait.count())},
                       {"fetch.message.max.bytes", std::to_string(per_partition)},
                       {"fetch.max.bytes", std::to_string(per_fetch)},
                       {"receive.message.max.bytes", std::to_string(per_fetch + kResponseOverhead)},
                       {"queued.min.messages", std::to_string(queued)}};
  auto opened = co_await open_client(std::move(config), timings, std::move(settings), note);
  if (!opened) co_return Err{std::move(opened).error()};
  SessionPtr session = std::move(*opened);
  SessionOwner owner{session};

  auto handle = [topic, partition](Session& s, Clock::time_point deadline) {
    return open_partition(s, topic, partition, deadline);
  };
  auto opened_partition = co_await run_step<bool>(session, kHandleTexts, note, std::move(handle));
  if (!opened_partition) co_return Err{std::move(opened_partition).error()};
  auto latest_call = [](Session& s, Clock::time_point deadline) { return query_offset(s, -1, deadline); };
  auto latest = co_await run_step<std::int64_t>(session, kLatestTexts, note, std::move(latest_call));
  if (!latest) co_return Err{std::move(latest).error()};
  auto earliest_call = [](Session& s, Clock::time_point deadline) { return query_offset(s, -2, deadline); };
  auto earliest = co_await run_step<std::int64_t>(session, kEarliestTexts, note, earliest_call);
  if (!earliest) co_return Err{std::move(earliest).error()};

  OffsetWindow w = choose_window(*earliest, *latest, start, limit);
  if (w.empty()) co_return Messages{};
  std::int64_t first_held = *earliest;
  auto fetched = co_await read_window(session, w, &first_held, note);
  if (!fetched) co_return Err{std::move(fetched).error()};
  Messages out = std::move(*fetched);
  // Transaction markers and aborted records take offsets but are no records a reader gets: the
  // newest records may lie further back. Each step back reads twice the offsets of the one
  // before, down to the earliest offset at most.
  if (!start) {
    std::int64_t span = w.end - w.first;
    while (out.size() < limit && w.first > first_held) {
      span = span > kMaxSpan / 2 ? kMaxSpan : span * 2;
      const OffsetWindow back{w.first - first_held <= span ? first_held : w.first - span, w.first};
      auto older = co_await read_window(session, back, &first_held, note);
      if (!older) co_return Err{std::move(older).error()};
      out.insert(out.end(), std::make_move_iterator(older->begin()), std::make_move_iterator(older->end()));
      w.first = back.first;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const records::KafkaMessage& a, const records::KafkaMessage& b) { return a.offset > b.offset; });
  if (out.size() > limit) out.resize(static_cast<std::size_t>(limit));
  co_return out;
}

asio::awaitable<Result<std::vector<records::KafkaMessage>>> fetch_kafka_records_cancellable(
    std::string datasource_id, KafkaConfig config, std::string topic, std::int32_t partition,
    std::optional<std::int64_t> start, std::optional<std::uint64_t> limit, KafkaTimings timings,
    FailureNote note) {
  auto read = fetch_kafka_records(std::move(config), std::move(topic), partition, start,
                                  limit.value_or(kDefaultMessageLimit), timings, note);
  auto r = co_await query::run_cancellable(std::move(datasource_id), std::move(read));
  if (!r) co_return errf("Failed to get messages: {}", r.error());
  co_return std::move(*r);
}

}  // namespace vn::kinds::kafka
