#pragma once

// The entry points of the Oracle client library that this layer calls, declared by us from the
// vendor's published call reference, and the few constants it passes. The library is opened at
// run time (library.h); nothing here links against it.

#include <cstddef>
#include <cstdint>

namespace vn::kinds::oracle::client::oci {

using sword = int;
using ub4 = std::uint32_t;
using sb4 = std::int32_t;
using ub2 = std::uint16_t;
using sb2 = std::int16_t;
using ub1 = std::uint8_t;
using text = unsigned char;

inline constexpr sword kSuccess = 0;
inline constexpr sword kSuccessWithInfo = 1;
inline constexpr sword kNoData = 100;

inline constexpr ub4 kDefault = 0;
inline constexpr ub4 kThreaded = 0x1;
inline constexpr ub2 kUtf8Charset = 873;  // AL32UTF8

inline constexpr ub4 kHandleEnv = 1;
inline constexpr ub4 kHandleError = 2;
inline constexpr ub4 kHandleService = 3;
inline constexpr ub4 kHandleStatement = 4;
inline constexpr ub4 kDescriptorParam = 53;

inline constexpr ub4 kAttrDataSize = 1;
inline constexpr ub4 kAttrDataType = 2;
inline constexpr ub4 kAttrName = 4;
inline constexpr ub4 kAttrPrecision = 5;
inline constexpr ub4 kAttrScale = 6;
inline constexpr ub4 kAttrRowCount = 9;
inline constexpr ub4 kAttrParamCount = 18;
inline constexpr ub4 kAttrStatementType = 24;

inline constexpr ub2 kStatementSelect = 1;
inline constexpr ub4 kNativeSyntax = 1;
inline constexpr ub2 kFetchNext = 2;
inline constexpr ub2 kTypeString = 5;      // zero-terminated text
inline constexpr ub2 kTypeChars = 1;       // text of the given length
inline constexpr ub2 kTypeBinary = 23;     // bytes of the given length
inline constexpr ub2 kTypeVarnum = 6;      // a NUMBER's own bytes after a length byte
inline constexpr ub4 kDynamicFetch = 0x2;  // a define whose buffers the callback hands out piece by piece
inline constexpr ub1 kFirstPiece = 1;
inline constexpr sb4 kContinue = -24200;  // a callback's "go on"
inline constexpr sb4 kMaxSize = 0x7FFFFFFF;

// The callback of a dynamic define: called before each piece of a value, it hands out where the
// piece goes (`*buffer`, room in `**length`, which the library then sets to the bytes written)
// and where the indicator and the column's return code go.
using DefineCallback = sb4 (*)(void* ctx, void* define, ub4 iteration, void** buffer, ub4** length,
                               ub1* piece, void** indicator, ub2** code);

using EnvNlsCreate = sword (*)(void** env, ub4 mode, void* ctx, void* (*)(void*, std::size_t),
                               void* (*)(void*, void*, std::size_t), void (*)(void*, void*), std::size_t,
                               void**, ub2 charset, ub2 ncharset);
using HandleAlloc = sword (*)(const void* parent, void** handle, ub4 type, std::size_t, void**);
using HandleFree = sword (*)(void* handle, ub4 type);
using DescriptorAlloc = sword (*)(const void* parent, void** descriptor, ub4 type, std::size_t, void**);
using DescriptorFree = sword (*)(void* descriptor, ub4 type);
using ErrorGet = sword (*)(void* handle, ub4 record, text* sqlstate, sb4* code, text* buffer, ub4 size,
                           ub4 type);
using AttrGet = sword (*)(const void* handle, ub4 type, void* value, ub4* size, ub4 attribute, void* error);
using ParamGet = sword (*)(const void* handle, ub4 type, void* error, void** param, ub4 position);
using Logon2 = sword (*)(void* env, void* error, void** service, const text* user, ub4 user_len,
                         const text* password, ub4 password_len, const text* db, ub4 db_len, ub4 mode);
using Logoff = sword (*)(void* service, void* error);
using ServerRelease = sword (*)(void* handle, void* error, text* buffer, ub4 size, ub1 type, ub4* version);
using Break = sword (*)(void* handle, void* error);
using StmtPrepare2 = sword (*)(void* service, void** statement, void* error, const text* sql, ub4 sql_len,
                               const text* key, ub4 key_len, ub4 syntax, ub4 mode);
using StmtRelease = sword (*)(void* statement, void* error, const text* key, ub4 key_len, ub4 mode);
using BindByPos = sword (*)(void* statement, void** bind, void* error, ub4 position, void* value, sb4 size,
                            ub2 type, void* indicator, ub2* length, ub2* code, ub4 max, ub4* current,
                            ub4 mode);
using DefineByPos = sword (*)(void* statement, void** define, void* error, ub4 position, void* value,
                              sb4 size, ub2 type, void* indicator, ub2* length, ub2* code, ub4 mode);
using DefineDynamic = sword (*)(void* define, void* error, void* context, DefineCallback callback);
using StmtExecute = sword (*)(void* service, void* statement, void* error, ub4 iters, ub4 offset,
                              const void* in, void* out, ub4 mode);
using StmtFetch2 = sword (*)(void* statement, void* error, ub4 rows, ub2 orientation, sb4 offset, ub4 mode);
using TransCommit = sword (*)(void* service, void* error, ub4 flags);
using TransRollback = sword (*)(void* service, void* error, ub4 flags);
using LobGetLength2 = sword (*)(void* service, void* error, void* locator, std::uint64_t* length);
using LobRead2 = sword (*)(void* service, void* error, void* locator, std::uint64_t* bytes,
                           std::uint64_t* chars, std::uint64_t offset, void* buffer, std::uint64_t size,
                           ub1 piece, void* ctx, void* callback, ub2 charset, ub1 form);
using NumberToText = sword (*)(void* error, const void* number, const text* format, ub4 format_len,
                               const text* nls, ub4 nls_len, ub4* size, text* buffer);
using DateTimeGetDate = sword (*)(void* handle, void* error, const void* datetime, sb2* year, ub1* month,
                                  ub1* day);
using DateTimeGetTime = sword (*)(void* handle, void* error, void* datetime, ub1* hour, ub1* minute,
                                  ub1* second, ub4* fraction);
using DateTimeGetTimeZoneOffset = sword (*)(void* handle, void* error, const void* datetime,
                                            std::int8_t* hour, std::int8_t* minute);

}  // namespace vn::kinds::oracle::client::oci
