#pragma once

// Two questions over the text of a failed attempt. A caller that must not retry an
// authentication failure asks is_auth_error first: a text may answer yes to both.

#include <string_view>

namespace vn::connect {

// A network-type failure, worth one more attempt in the other proxy mode. Plain substrings of
// the fully lower-cased text, no word boundaries ("dns" and "proxy" match inside words).
bool is_connection_error(std::string_view error);

// "authentication failed" or "unauthorized", in any letter case.
bool is_auth_error(std::string_view error);

// Whether the server of a source of `kind` (its kind text) refused the login: is_auth_error's
// markers, or the words that kind's servers refuse a login with (MySQL's "Access denied for
// user", Redis's WRONGPASS and NOAUTH, PostgreSQL's refusals of a role or a host ...). Another
// route reaches the same server with the same login, so such a failure is not tried again.
bool is_login_refusal(std::string_view kind, std::string_view error);

}  // namespace vn::connect
