/*
 * Turns commands into the RESP wire form and received bytes into replies. Bytes enter ReplyReader
 * through feed(), or prepare() and commit(), and gather in one buffer; next() runs parse_one()
 * element by element, adding one flat node for each, until no aggregate is open, then hands bytes
 * and nodes over as a Reply. ReplyView walks that Reply by node index, using the subtree sizes
 * close_aggregates() filled in. String nodes hold offsets from the reply's first byte, so start_,
 * pos_ and the buffer have to move together.
 */
#include "kinds/redis/resp.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/size_text.h"

namespace vn::redis {

// The command {"GET", "a"} becomes *2, $3, GET, $1, a, each followed by CRLF. Lengths count bytes,
// so an argument may itself hold CRLF. `out` is not cleared, so several commands can be joined in
// one buffer.
void encode_command(const Command& command, std::string& out) {
  char digits[24];
  auto put_number = [&](char lead, std::size_t n) {
    out.push_back(lead);
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out.append(digits, end);
    out.append("\r\n", 2);
  };
  put_number('*', command.size());
  for (const std::string& arg : command) {
    put_number('$', arg.size());
    out.append(arg);
    out.append("\r\n", 2);
  }
}

// ---- bytes

ReplyBytes& ReplyBytes::operator=(const ReplyBytes& other) {
  if (this != &other) assign(other.data(), other.size());
  return *this;
}

// The source is left with a null pointer, so the block keeps a single owner and is freed once.
ReplyBytes::ReplyBytes(ReplyBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReplyBytes& ReplyBytes::operator=(ReplyBytes&& other) noexcept {
  // Without this check a self-move would free the block and keep pointing at it.
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

ReplyBytes::~ReplyBytes() {
  std::free(data_);
}

// Grows to double the capacity or to what is needed, whichever is larger: with 90 of 100 bytes
// used, room(20) gives 200 and room(500) gives 590. The pointer holds only until the buffer next
// grows.
char* ReplyBytes::room(std::size_t n) {
  if (capacity_ - size_ < n) {
    const std::size_t capacity = std::max(capacity_ * 2, size_ + n);
    void* p = std::realloc(data_, capacity);
    // A failed realloc leaves the old block alone, and data_ still owns it.
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }
  return data_ + size_;
}

// `data` must not point into this buffer, since room() may move the block before the copy.
void ReplyBytes::assign(const char* data, std::size_t n) {
  size_ = 0;
  if (n > 0) std::memcpy(room(n), data, n);
  size_ = n;
}

void ReplyBytes::erase_front(std::size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void ReplyBytes::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// ---- views

ReplyType ReplyView::type() const {
  // A default view reads as nil, so a walk past the end yields nil instead of touching memory.
  return reply_ == nullptr ? ReplyType::nil : reply_->nodes_[node_].type;
}

bool ReplyView::has_bytes() const {
  switch (type()) {
    case ReplyType::status:
    case ReplyType::error:
    case ReplyType::bulk:
    case ReplyType::double_text:
    case ReplyType::big_number:
      return true;
    default:
      return false;
  }
}

std::string_view ReplyView::bytes() const {
  if (!has_bytes()) return {};
  const Reply::Node& n = reply_->nodes_[node_];
  return reply_->data_.view().substr(n.a, n.b);
}

std::int64_t ReplyView::integer() const {
  if (type() != ReplyType::integer && type() != ReplyType::boolean) return 0;
  // Negative values were stored as their unsigned 64-bit pattern; the cast brings the sign back.
  return static_cast<std::int64_t>(reply_->nodes_[node_].a);
}

bool ReplyView::is_aggregate() const {
  switch (type()) {
    case ReplyType::array:
    case ReplyType::map:
    case ReplyType::set:
    case ReplyType::push:
      return true;
    default:
      return false;
  }
}

std::size_t ReplyView::size() const {
  return is_aggregate() ? reply_->nodes_[node_].a : 0;
}

ReplyView ReplyView::first_child() const {
  if (size() == 0) return {};
  return ReplyView(reply_, node_ + 1);
}

// Steps over the whole subtree. After an aggregate's last child this lands on a node outside that
// aggregate, so callers must count children with size(), as elements() does.
ReplyView ReplyView::next_sibling() const {
  if (reply_ == nullptr) return {};
  const Reply::Node& n = reply_->nodes_[node_];
  const std::size_t span = is_aggregate() ? n.b : 1;
  const std::size_t next = node_ + span;
  if (next >= reply_->nodes_.size()) return {};
  return ReplyView(reply_, next);
}

std::vector<ReplyView> ReplyView::elements() const {
  std::vector<ReplyView> out;
  const std::size_t n = size();
  out.reserve(n);
  ReplyView child = first_child();
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(child);
    child = child.next_sibling();
  }
  return out;
}

// ---- reader

namespace {

Err protocol_error(std::string_view what) {
  return errf("protocol error: {}", what);
}

// A whole signed decimal number, as the protocol writes lengths and integers.
std::optional<std::int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* first = s.data();
  // from_chars accepts a minus sign but no plus, so the plus is skipped here.
  if (*first == '+') ++first;
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || first == s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The pointer must be filled and committed before next() runs, which may shift the buffer or give
// it away.
char* ReplyReader::prepare(std::size_t n) {
  return buf_.room(n);
}

void ReplyReader::commit(std::size_t n) {
  buf_.grow(n);
}

void ReplyReader::feed(std::string_view bytes) {
  char* p = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  commit(bytes.size());
}

// Also clears a failure, so the reader can start on a new stream; the bound set by bound_replies()
// stays.
void ReplyReader::reset() {
  buf_.release();
  start_ = pos_ = scanned_ = 0;
  nodes_.clear();
  open_.clear();
  failed_ = false;
}

Result<std::optional<std::string_view>> ReplyReader::line() {
  const std::size_t from = std::max(scanned_, pos_ + 1);
  // Steps back one byte because CR may have been the last byte of the earlier search. With "+OK"
  // and CR held, scanned_ is 4; when LF comes the search starts at 3 and finds the pair.
  const std::size_t at = buf_.view().find("\r\n", from > 0 ? from - 1 : 0);
  if (at == std::string_view::npos) {
    if (buf_.size() - pos_ > limits_.max_line) return protocol_error("line too long");
    scanned_ = buf_.size();
    return std::optional<std::string_view>{};
  }
  if (at < pos_ + 1) return protocol_error("empty line");
  if (at - pos_ > limits_.max_line) return protocol_error("line too long");
  return std::optional<std::string_view>(buf_.view().substr(pos_ + 1, at - pos_ - 1));
}

// pos_ moves only when an element is taken, so after a false the same header is read again once
// more bytes are there.
Result<bool> ReplyReader::parse_one() {
  if (pos_ >= buf_.size()) return false;
  if (open_.size() > limits_.max_depth) return protocol_error("replies nested too deep");
  const char lead = buf_[pos_];
  auto got = line();
  if (!got) return Err{std::move(got).error()};
  if (!*got) return false;
  const std::string_view text = **got;
  const std::size_t after_line = pos_ + 1 + text.size() + 2;
  Reply::Node node;
  switch (lead) {
    case '+':
    case '-':
    case ',':
    case '(': {
      node.type = lead == '+'   ? ReplyType::status
                  : lead == '-' ? ReplyType::error
                  : lead == ',' ? ReplyType::double_text
                                : ReplyType::big_number;
      // Relative to start_, because the reply's own buffer will begin at that byte.
      node.a = pos_ + 1 - start_;
      node.b = text.size();
      pos_ = after_line;
      break;
    }
    case ':': {
      auto v = parse_int(text);
      if (!v) return protocol_error("integer reply is not a number");
      node.type = ReplyType::integer;
      node.a = static_cast<std::uint64_t>(*v);
      pos_ = after_line;
      break;
    }
    case '#': {
      if (text != "t" && text != "f") return protocol_error("boolean reply is neither t nor f");
      node.type = ReplyType::boolean;
      node.a = text == "t" ? 1 : 0;
      pos_ = after_line;
      break;
    }
    case '_': {
      if (!text.empty()) return protocol_error("null reply carries data");
      node.type = ReplyType::nil;
      pos_ = after_line;
      break;
    }
    case '$':
    case '!':
    case '=': {
      auto len = parse_int(text);
      if (!len) return protocol_error("string length is not a number");
      if (*len == -1 && lead == '$') {
        node.type = ReplyType::nil;
        pos_ = after_line;
        break;
      }
      if (*len < 0) return protocol_error("negative string length");
      if (static_cast<std::uint64_t>(*len) > limits_.max_bulk) return protocol_error("string too long");
      const std::size_t n = static_cast<std::size_t>(*len);
      // The length was checked against max_bulk first; the 2 is the closing CRLF, which must have
      // come too.
      if (buf_.size() - after_line < n + 2) {
        scanned_ = 0;
        return false;
      }
      if (buf_[after_line + n] != '\r' || buf_[after_line + n + 1] != '\n')
        return protocol_error("string not ended by CRLF");
      node.type = lead == '!' ? ReplyType::error : ReplyType::bulk;
      node.a = after_line - start_;
      node.b = n;
      if (lead == '=') {
        // A verbatim string of length 7 holding "txt:abc" keeps only "abc": the offset moves on by
        // 4 and the length drops to 3.
        if (n < 4 || buf_[after_line + 3] != ':') return protocol_error("verbatim string without its format");
        node.a += 4;
        node.b -= 4;
      }
      pos_ = after_line + n + 2;
      break;
    }
    case '*':
    case '%':
    case '~':
    case '>': {
      auto count = parse_int(text);
      if (!count) return protocol_error("element count is not a number");
      if (*count == -1 && (lead == '*' || lead == '%')) {
        node.type = ReplyType::nil;
        pos_ = after_line;
        break;
      }
      if (*count < 0) return protocol_error("negative element count");
      std::uint64_t children = static_cast<std::uint64_t>(*count);
      if (children > limits_.max_elements) return protocol_error("too many elements");
      if (lead == '%') children *= 2;
      node.type = lead == '*'   ? ReplyType::array
                  : lead == '%' ? ReplyType::map
                  : lead == '~' ? ReplyType::set
                                : ReplyType::push;
      node.a = children;
      node.b = 1;
      pos_ = after_line;
      scanned_ = 0;
      nodes_.push_back(node);
      // The parent counts this child when its header is read, not when it ends; the child's own
      // entry on top of the stack keeps the parent open meanwhile.
      if (!open_.empty()) --open_.back().remaining;
      if (children > 0) {
        if (open_.size() + 1 > limits_.max_depth) return protocol_error("replies nested too deep");
        open_.push_back(Open{nodes_.size() - 1, children});
      }
      close_aggregates();
      return true;
    }
    default:
      return protocol_error("unexpected reply type byte");
  }
  scanned_ = 0;
  nodes_.push_back(node);
  if (!open_.empty()) --open_.back().remaining;
  close_aggregates();
  return true;
}

// One element can end several levels at once, hence the loop. For [[1], 2] the nodes are outer,
// inner, 1, 2: the inner array closes with a span of 2 and the outer one with 4.
void ReplyReader::close_aggregates() {
  while (!open_.empty() && open_.back().remaining == 0) {
    Reply::Node& agg = nodes_[open_.back().node];
    agg.b = nodes_.size() - open_.back().node;
    open_.pop_back();
  }
}

Result<std::optional<Reply>> ReplyReader::next() {
  if (failed_) return protocol_error("the connection's replies are out of step");
  for (;;) {
    auto step = parse_one();
    if (!step) {
      failed_ = true;
      return Err{std::move(step).error()};
    }
    if (!*step) {
      // Nodes count too, since an aggregate of tiny elements takes more memory as nodes than as
      // bytes.
      const std::uint64_t held = (buf_.size() - start_) + nodes_.size() * sizeof(Reply::Node);
      if (held > bound_) {
        failed_ = true;
        return errf("protocol error: reply larger than {}", size_text(bound_));
      }
      // Keep the buffer small: drop what earlier replies used.
      if (start_ > 0 && start_ >= buf_.size() / 2) {
        // Waiting until at least about half the buffer is used keeps the cost of shifting in line
        // with the bytes dropped. Node offsets stay valid because they are relative to start_.
        buf_.erase_front(start_);
        pos_ -= start_;
        scanned_ = scanned_ > start_ ? scanned_ - start_ : 0;
        start_ = 0;
      }
      return std::optional<Reply>{};
    }
    if (!open_.empty()) continue;
    Reply reply;
    reply.nodes_ = std::move(nodes_);
    nodes_ = {};
    // A reply that fills the buffer exactly takes it over without a copy; otherwise its bytes are
    // copied out, and what follows stays for the next call.
    if (start_ == 0 && pos_ == buf_.size()) {
      reply.data_ = std::move(buf_);
      buf_ = {};
      pos_ = 0;
    } else {
      reply.data_.assign(buf_.data() + start_, pos_ - start_);
    }
    start_ = pos_;
    scanned_ = 0;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = pos_ = 0;
    }
    return std::optional<Reply>(std::move(reply));
  }
}

}  // namespace vn::redis
