/*
 * Opens the Oracle client library at run time and turns it into a table of typed function pointers
 * plus one shared environment. Loading goes through three stages, opening the file, resolving the
 * entry points and creating the environment, and a failure at any of them gives an error of the
 * same form. The finished table is made once under a lock and handed out as a plain pointer, which
 * callers borrow and do not free.
 */
#include "kinds/oracle/client/library.h"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

#include "platform/environment.h"

namespace vn::kinds::oracle::client {
namespace {

// The reason is quoted inside one fixed message, so a missing file, a missing entry point and a
// refused environment all name the folder and the variable that sets it.
std::string not_found(std::string_view why) {
  return fmt::format(
      "DPI-1047: Cannot locate a 64-bit Oracle Client library: \"{}\". The library libclntsh.so is looked "
      "for in "
      "{} (set {} to another folder) and then on the loader's search path",
      why, platform::oracle_client_dir(), platform::kOracleClientDirVariable);
}

// The cast trusts the slot's declared type, since dlsym returns only an address: a signature in
// oci.h that differs from the library's would compile and then fail at the call. The first name
// not found is kept and later ones do not replace it.
template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

Result<Library> load() {
  Library lib;
  const std::string dir = platform::oracle_client_dir();
  std::string first_error;
  if (!dir.empty()) {
    const std::string path = dir + "/libclntsh.so";
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols out of the lookups of libraries loaded afterwards.
    lib.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) first_error = ::dlerror();
  }
  if (lib.handle == nullptr) {
    lib.handle = ::dlopen("libclntsh.so", RTLD_NOW | RTLD_LOCAL);
    if (lib.handle == nullptr) {
      const char* second = ::dlerror();
      // When both attempts fail, the text from the configured folder is preferred; the second text
      // serves only when no folder was set.
      return err(not_found(first_error.empty() ? std::string(second ? second : "not found") : first_error));
    }
  }
  std::string missing;
  void* h = lib.handle;
  resolve(h, "OCIEnvNlsCreate", lib.env_nls_create, missing);
  resolve(h, "OCIHandleAlloc", lib.handle_alloc, missing);
  resolve(h, "OCIHandleFree", lib.handle_free, missing);
  resolve(h, "OCIDescriptorAlloc", lib.descriptor_alloc, missing);
  resolve(h, "OCIDescriptorFree", lib.descriptor_free, missing);
  resolve(h, "OCIErrorGet", lib.error_get, missing);
  resolve(h, "OCIAttrGet", lib.attr_get, missing);
  resolve(h, "OCIParamGet", lib.param_get, missing);
  resolve(h, "OCILogon2", lib.logon2, missing);
  resolve(h, "OCILogoff", lib.logoff, missing);
  resolve(h, "OCIServerRelease", lib.server_release, missing);
  resolve(h, "OCIBreak", lib.break_call, missing);
  resolve(h, "OCIStmtPrepare2", lib.stmt_prepare2, missing);
  resolve(h, "OCIStmtRelease", lib.stmt_release, missing);
  resolve(h, "OCIBindByPos", lib.bind_by_pos, missing);
  resolve(h, "OCIDefineByPos", lib.define_by_pos, missing);
  resolve(h, "OCIDefineDynamic", lib.define_dynamic, missing);
  resolve(h, "OCIStmtExecute", lib.stmt_execute, missing);
  resolve(h, "OCIStmtFetch2", lib.stmt_fetch2, missing);
  resolve(h, "OCITransCommit", lib.trans_commit, missing);
  resolve(h, "OCITransRollback", lib.trans_rollback, missing);
  resolve(h, "OCILobGetLength2", lib.lob_get_length2, missing);
  resolve(h, "OCILobRead2", lib.lob_read2, missing);
  resolve(h, "OCINumberToText", lib.number_to_text, missing);
  resolve(h, "OCIDateTimeGetDate", lib.datetime_get_date, missing);
  resolve(h, "OCIDateTimeGetTime", lib.datetime_get_time, missing);
  resolve(h, "OCIDateTimeGetTimeZoneOffset", lib.datetime_get_time_zone_offset, missing);
  if (!missing.empty()) {
    ::dlclose(lib.handle);
    return err(not_found(fmt::format("the library has no entry point {}", missing)));
  }
  // The environment uses UTF-8 for both the database and the national character set, so text
  // crosses this layer in one encoding.
  if (lib.env_nls_create(&lib.env, oci::kThreaded, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                         oci::kUtf8Charset, oci::kUtf8Charset) != oci::kSuccess ||
      lib.env == nullptr) {
    ::dlclose(lib.handle);
    return err(not_found("the client environment could not be created"));
  }
  return lib;
}

}  // namespace

// The lock is held while loading, so threads that connect at the same time wait and share one
// result.
Result<const Library*> oracle_library() {
  static std::mutex mutex;
  static Library* loaded = nullptr;  // kept for the whole process once made
  std::lock_guard lock(mutex);
  if (loaded != nullptr) return static_cast<const Library*>(loaded);
  auto lib = load();
  if (!lib) return Err{std::move(lib).error()};
  loaded = new Library(std::move(*lib));
  return static_cast<const Library*>(loaded);
}

}  // namespace vn::kinds::oracle::client
