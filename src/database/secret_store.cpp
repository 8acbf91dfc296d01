/*
 * Loads the key file, making it first when it is absent, and converts values between clear text
 * and their sealed text form. A successful load ends in read_key, so a key just made here and one
 * made by another process pass the same checks. Sealing encrypts and then adds base64 and the
 * prefix; opening undoes this in reverse, and the prefix alone decides whether a value is
 * decrypted or handed back as it stands. Failures travel as Result errors.
 */
#include "database/secret_store.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "platform/paths.h"

namespace vn::database {
namespace {


Result<std::array<std::uint8_t, kKeySize>> read_key(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a link in the last path component fail with ELOOP. O_NONBLOCK keeps the open
  // from hanging when the path is a FIFO without a writer; the type check below then refuses it.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    // A link is never followed: whoever can point it elsewhere would choose the key.
    if (e == ELOOP) {
      return errf("Failed to read secret key: {} is a symbolic link, not the key file itself", file.string());
    }
    return errf("Failed to read secret key: {}", os_error_text(e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is copied before close, which may overwrite it.
    int e = errno;
    ::close(fd);
    return errf("Failed to read secret key: {}", os_error_text(e));
  }
  // The type is taken from the open descriptor, not the path, so the file checked is the file
  // read.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errf("Failed to read secret key: {} is not a regular file", file.string());
  }
  // Drops group and other access when the file belongs to this user: 0644 & 077 is 044, so the
  // mode becomes 0600.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, 0600);
  std::array<std::uint8_t, kKeySize> key{};
  std::uint8_t extra = 0;
  ssize_t n = ::read(fd, key.data(), key.size());
  // One more byte is asked for after a full key, so a longer file is noticed: 33 bytes give n = 32
  // and more = 1, which is refused.
  ssize_t more = n == static_cast<ssize_t>(key.size()) ? ::read(fd, &extra, 1) : 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size()) || more != 0) {
    OPENSSL_cleanse(key.data(), key.size());
    return errf("Failed to read secret key: {} is damaged: it holds {} bytes, a key has {}", file.string(),
                static_cast<long long>(st.st_size), kKeySize);
  }
  return key;
}

// Writes a new key under a temporary name and links it into place, so that two processes
// starting at once agree on one key and nobody reads a half-written file.
// True when this call made the key, false when another process linked its own first.
Result<bool> create_key(const std::filesystem::path& file) {
  std::array<std::uint8_t, kKeySize> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return err("Failed to create secret key: random source unavailable");
  }
  std::random_device rd;
  std::filesystem::path tmp = file;
  tmp += fmt::format(".tmp-{}-{:08x}", ::getpid(), rd());
  // O_EXCL fails on a name already in use, so no other writer's temporary file is overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errf("Failed to create secret key: {}", os_error_text(errno));
  // The data is synced before the link below gives it its final name.
  bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  OPENSSL_cleanse(key.data(), key.size());
  if (!written) {
    ::unlink(tmp.c_str());
    return errf("Failed to create secret key: {}", os_error_text(e));
  }
  // link fails with EEXIST when the name is taken, where a rename would replace the key another
  // process is already using.
  int linked = ::link(tmp.c_str(), file.c_str());
  e = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && e != EEXIST) return errf("Failed to create secret key: {}", os_error_text(e));
  return linked == 0;
}

}  // namespace

// Every copy of a key wipes its own bytes. OPENSSL_cleanse is used because a plain memset before
// destruction may be optimised away.
SecretKey::~SecretKey() {
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Result<SecretKey> load_or_create_secret_key(const std::filesystem::path& key_file, bool* created) {
  if (created != nullptr) *created = false;
  struct stat st {};
  // lstat looks at the link itself, so a dangling link counts as present and goes to read_key,
  // which refuses it, instead of leading to a new key.
  if (::lstat(key_file.c_str(), &st) != 0) {
    if (errno != ENOENT) return errf("Failed to read secret key: {}", os_error_text(errno));
    const bool made = VN_TRY(create_key(key_file));
    if (created != nullptr) *created = made;
  }
  // The key is read back even after create_key, because the file may hold the key of the process
  // that linked first.
  std::array<std::uint8_t, kKeySize> bytes = VN_TRY(read_key(key_file));
  SecretKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

Result<std::filesystem::path> secret_key_file_path(const platform::Paths& paths) {
  std::filesystem::path dir = VN_TRY(paths.user_data_dir());
  return dir / "secret.key";
}

bool is_sealed_secret(std::string_view stored) {
  return stored.starts_with(kSealedPrefix);
}

namespace {

// A view without a copy: it is valid only while the text behind it lives.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Base64 takes 4 characters for each started group of 3 bytes: 29 sealed bytes need 4 * ((29 + 2)
// / 3) = 40, and with the 12-character prefix the text is 52 long.
std::string sealed_text(const std::vector<std::uint8_t>& sealed) {
  const std::size_t prefix = kSealedPrefix.size();
  // EVP_EncodeBlock ends its output with a NUL, which lands on the string's own terminator.
  std::string out(prefix + 4 * ((sealed.size() + 2) / 3), '\0');
  std::copy(kSealedPrefix.begin(), kSealedPrefix.end(), out.begin());
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + prefix), sealed.data(),
                          static_cast<int>(sealed.size()));
  out.resize(prefix + static_cast<std::size_t>(n));
  return out;
}

}  // namespace

Result<std::string> seal_secret(std::string_view clear_text, const SecretKey& key) {
  return sealed_text(VN_TRY(encrypt_with_key(bytes_of(clear_text), key.bytes())));
}

Result<std::string> seal_secret(std::string_view clear_text, Sealer& sealer) {
  return sealed_text(VN_TRY(sealer.seal(bytes_of(clear_text))));
}

Result<std::string> open_secret(std::string_view stored, const SecretKey& key) {
  if (!is_sealed_secret(stored)) return std::string(stored);
  std::string_view b64 = stored.substr(kSealedPrefix.size());
  if (b64.size() % 4 != 0) return err("Invalid sealed secret: bad base64");
  // Room for the full decoded groups, padding included: 40 characters give 30 bytes.
  std::vector<std::uint8_t> sealed(b64.size() / 4 * 3);
  int n = EVP_DecodeBlock(sealed.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return err("Invalid sealed secret: bad base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  std::size_t len = static_cast<std::size_t>(n);
  // With one "=" at the end, 40 characters decode to 30 counted bytes of which 29 are real. A zero
  // byte left over would be taken as part of the tag at the end and decryption would fail.
  if (b64.ends_with("==")) {
    len -= 2;
  } else if (b64.ends_with("=")) {
    len -= 1;
  }
  sealed.resize(len);
  return decrypt_with_key(sealed, key.bytes());
}

}  // namespace vn::database
