#pragma once

// The Oracle client library, opened at the first Oracle connect: `<oracle_client_dir()>/libclntsh.so`
// by absolute path, else the loader's own search, with every entry point of oci.h resolved and
// one threaded UTF-8 environment created. A failed load is tried again at the next connect.

#include <string>

#include "base/result.h"
#include "kinds/oracle/client/oci.h"

namespace vn::kinds::oracle::client {

struct Library {
  void* handle = nullptr;
  void* env = nullptr;  // the process's one environment
  oci::EnvNlsCreate env_nls_create = nullptr;
  oci::HandleAlloc handle_alloc = nullptr;
  oci::HandleFree handle_free = nullptr;
  oci::DescriptorAlloc descriptor_alloc = nullptr;
  oci::DescriptorFree descriptor_free = nullptr;
  oci::ErrorGet error_get = nullptr;
  oci::AttrGet attr_get = nullptr;
  oci::ParamGet param_get = nullptr;
  oci::Logon2 logon2 = nullptr;
  oci::Logoff logoff = nullptr;
  oci::ServerRelease server_release = nullptr;
  oci::Break break_call = nullptr;
  oci::StmtPrepare2 stmt_prepare2 = nullptr;
  oci::StmtRelease stmt_release = nullptr;
  oci::BindByPos bind_by_pos = nullptr;
  oci::DefineByPos define_by_pos = nullptr;
  oci::DefineDynamic define_dynamic = nullptr;
  oci::StmtExecute stmt_execute = nullptr;
  oci::StmtFetch2 stmt_fetch2 = nullptr;
  oci::TransCommit trans_commit = nullptr;
  oci::TransRollback trans_rollback = nullptr;
  oci::LobGetLength2 lob_get_length2 = nullptr;
  oci::LobRead2 lob_read2 = nullptr;
  oci::NumberToText number_to_text = nullptr;
  oci::DateTimeGetDate datetime_get_date = nullptr;
  oci::DateTimeGetTime datetime_get_time = nullptr;
  oci::DateTimeGetTimeZoneOffset datetime_get_time_zone_offset = nullptr;
};

// The loaded library, or "DPI-1047: Cannot locate a 64-bit Oracle Client library: ..." naming
// the loader's text, the folder and the variable that sets it.
Result<const Library*> oracle_library();

}  // namespace vn::kinds::oracle::client
