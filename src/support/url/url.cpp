/*
 * Turns a string, optionally relative to a base URL, into one normalised href plus the offsets of
 * its components, with accessors, file-path conversion and query splitting built on the result.
 * parse() trims and cleans the input, then a Parser walks it as a state machine, appending to one
 * output buffer and recording an offset wherever a component starts or ends. The Url accessors
 * slice the href by those offsets, so an edit to the buffer must keep them in step. Host text goes
 * to the helpers in host.hpp; credentials, path, query and fragment are percent-encoded here
 * through byte tables.
 */
#include "support/url/url.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "support/url/host.hpp"

namespace velmora::url {
namespace {

using detail::hex_value;

// Percent-encode sets as 256-bit tables, built at compile time.
struct EncodeSet {
  // Indexed by the unsigned byte value; true means the byte must be written as %XX.
  std::array<bool, 256> bits{};
  constexpr bool operator()(unsigned char c) const { return bits[c]; }
};

// Every set starts from the control bytes, DEL (0x7F) and all bytes of 0x80 and above, so
// non-ASCII UTF-8 is encoded byte by byte whatever `extra` holds. The cast to unsigned char keeps
// the index from going negative where char is signed.
constexpr EncodeSet make_set(std::string_view extra) {
  EncodeSet s;
  for (int c = 0; c < 256; ++c) s.bits[c] = c <= 0x1F || c > 0x7E;
  for (char c : extra) s.bits[static_cast<unsigned char>(c)] = true;
  return s;
}

// '%' is in none of these sets, so escapes already in the input pass through unchanged: "%20"
// stays "%20" and does not become "%2520". The dot-segment test in the path state relies on this
// too.
constexpr EncodeSet kC0Control = make_set("");
constexpr EncodeSet kFragment = make_set(" \"<>`");
constexpr EncodeSet kQuery = make_set(" \"#<>");
// Differs from kQuery only by the apostrophe, which is encoded in the queries of special schemes
// alone.
constexpr EncodeSet kSpecialQuery = make_set(" \"#<>'");
// '|' is left out, so a drive letter written "C|" reaches the output intact and the path state can
// still recognise it and turn it into "C:".
constexpr EncodeSet kPath = make_set(" \"#<>?^`{}");
// Holds ':', '@' and '/' among others, so text inside a user name or password cannot be taken for
// a delimiter when the href is parsed again.
constexpr EncodeSet kUserinfo = make_set(" \"#<>?^`{}/:;=@[\\]|");

constexpr char kHex[] = "0123456789ABCDEF";

// Single-byte form, used for credentials, whose end offsets move after every byte. The high and
// low four bits pick the uppercase hex digits: 0x2F becomes "%2F".
inline void encode_into(std::string& out, unsigned char c, const EncodeSet& set) {
  if (set(c)) {
    const char enc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(enc, 3);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Appends `s`, percent-encoding the bytes in `set`; plain runs are copied at once.
inline void encode_span(std::string& out, std::string_view s, const EncodeSet& set) {
  // Start of the pending run of bytes that need no encoding. It is flushed before each escape and
  // once more after the loop, so input with nothing to encode costs one append.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (!set(c)) continue;
    out.append(s.data() + run, i - run);
    const char enc[3] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(enc, 3);
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// Setting bit 0x20 folds A-Z onto a-z. The end-of-input value -1 stays -1 under the OR and so is
// not a letter.
inline bool is_alpha(int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
// ASCII only and independent of the locale; bytes outside A-Z come back unchanged.
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Special schemes and their default ports (-1: none, for "file").
struct Special {
  std::string_view scheme;
  // An int, so that the -1 of "file" can never equal a parsed port, which lies in 0 to 65535.
  int port;
};
constexpr Special kSpecials[] = {{"http", 80}, {"https", 443}, {"ws", 80},
                                 {"wss", 443}, {"ftp", 21},   {"file", -1}};

// The comparison is exact, so `scheme` must already be lower case, as the scheme states write it.
// Null means "not special"; otherwise the pointer refers to the static table and stays valid.
const Special* find_special(std::string_view scheme) {
  for (const auto& s : kSpecials)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

// Accepts "C:" and, unless `normalized_only`, "C|". Paths already in the output use the strict
// form because their '|' has been rewritten to ':'.
bool is_windows_drive_letter(std::string_view s, bool normalized_only = false) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

// The letter must stand alone as a segment: "C:", "C|/x" and "C:?q" match, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Lowers only `a`, so `b` must be given in lower case.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != b[i]) return false;
  return true;
}

// The escaped spellings count as dots too, so "%2E" is removed from a path just as "." is.
bool is_single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Each state looks at the byte at p_. A state that wants its successor to see the same byte steps
// p_ back by one, because the loop in run() advances it after every step.
enum class State {
  kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
  kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost,
  kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
};

constexpr uint32_t kNone = UINT32_MAX;

// The basic URL parser (no state override), writing the serialisation straight into one buffer.
// Components are appended in serialisation order; the few places where the standard edits an
// earlier component (shortening the path, dropping an empty password) only ever touch the tail.
class Parser {
 public:
  // Both `input` and `base` are only referenced, so they must outlive the parser. The reservation
  // covers the input, a copied base and a few added delimiters; escapes may still make the buffer
  // grow.
  Parser(std::string_view input, const Url* base) : in_(input), base_(base) {
    out_.reserve(input.size() + (base ? base->href().size() : 0) + 16);
  }

  Result<Url> run();

 private:
  // Gives -1 for a position outside the input. Bytes are widened as unsigned, so 0xFF reads as 255
  // and cannot be confused with that end marker.
  int at(ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[i]) : -1;
  }
  std::string_view from_pointer() const {
    // string_view::substr throws when its start lies past the end, hence the test first.
    return static_cast<size_t>(p_) <= in_.size() ? in_.substr(p_) : std::string_view();
  }
  uint32_t size() const { return static_cast<uint32_t>(out_.size()); }
  std::string_view scheme() const { return std::string_view(out_).substr(0, parts_.scheme_end); }
  std::string_view base_scheme() const {
    return std::string_view(base_->href()).substr(0, base_parts().scheme_end);
  }
  const Url::Parts& base_parts() const { return base_->parts(); }
  // End of the base's authority: where its path would start without a "/." prefix.
  uint32_t base_authority_end() const {
    // With a host, the path follows the host and port directly. Without one, the base may hold
    // "/." before its path; stopping just after the scheme's ':' leaves that out, and run() adds
    // it again if the new path needs it.
    return base_parts().has_host ? base_parts().path_begin : base_parts().scheme_end + 1;
  }
  bool base_is_file() const { return base_ && base_scheme() == "file"; }

  void set_scheme_end() {
    // Call this right after appending the ':', as scheme_end is the index of that colon and not
    // one past it.
    parts_.scheme_end = size() - 1;
    special_ = find_special(scheme());
    parts_.special = special_ != nullptr;
  }
  // Copies the base's scheme ':' and, when `authority`, its credentials, host and port.
  void copy_base_prefix(bool authority) {
    const auto& bp = base_parts();
    uint32_t end = authority ? base_authority_end() : bp.scheme_end + 1;
    // Replaces the whole buffer, so anything written earlier is dropped. As the copy starts at
    // offset 0, the base's offsets hold unchanged in the new buffer.
    out_.assign(base_->href(), 0, end);
    parts_.scheme_end = bp.scheme_end;
    special_ = find_special(scheme());
    parts_.special = special_ != nullptr;
    if (authority) {
      parts_.username_begin = bp.username_begin;
      parts_.username_end = bp.username_end;
      parts_.password_begin = bp.password_begin;
      parts_.password_end = bp.password_end;
      parts_.host_begin = bp.host_begin;
      parts_.host_end = bp.host_end;
      parts_.has_host = bp.has_host;
      parts_.port = bp.port;
    }
    // The path starts at the current end; a caller that wants the base's path appends it next.
    parts_.path_begin = size();
  }
  void copy_base_path() {
    const auto& bp = base_parts();
    // Copies only the path text; the caller sets path_end once it has finished editing the path.
    out_.append(base_->href(), bp.path_begin, bp.path_end - bp.path_begin);
  }
  void copy_base_query() {
    const auto& bp = base_parts();
    if (!bp.query_begin) return;
    // The offsets point just past their '?' and '#', so subtracting one takes in the '?' and stops
    // before the '#'. query_begin of the new URL is left to the caller, which derives it as
    // path_end + 1.
    uint32_t end = bp.fragment_begin ? *bp.fragment_begin - 1 : static_cast<uint32_t>(base_->href().size());
    out_.append(base_->href(), *bp.query_begin - 1, end - (*bp.query_begin - 1));
  }
  void begin_authority() {
    out_.append("//");
    // All four credential offsets start out equal, meaning no user name and no password.
    parts_.username_begin = parts_.username_end = size();
    parts_.password_begin = parts_.password_end = size();
    password_token_ = false;
    at_sign_ = false;
  }
  void begin_path() { parts_.path_begin = size(); }
  void start_query() {
    // The path ends before the '?', so path_end has to be taken before the delimiter is appended.
    // start_fragment follows the same order.
    parts_.path_end = size();
    out_.push_back('?');
    parts_.query_begin = size();
    state_ = State::kQuery;
  }
  void start_fragment() {
    // With a query present, path_end was fixed when the query began; setting it again would make
    // the path swallow the query.
    if (!parts_.query_begin) parts_.path_end = size();
    out_.push_back('#');
    parts_.fragment_begin = size();
    state_ = State::kFragment;
  }
  bool path_empty() const { return size() == parts_.path_begin; }
  // The standard's "shorten a URL's path", on the path at the end of the buffer.
  void shorten_path() {
    std::string_view path = std::string_view(out_).substr(parts_.path_begin);
    if (path.empty()) return;
    // A drive letter is the root of a file path, so ".." cannot climb above it: "/C:" stays as it
    // is.
    if (scheme() == "file" && path.size() == 3 && is_windows_drive_letter(path.substr(1), true)) return;
    // Cuts from the last slash on: "/a/b" becomes "/a" and "/a" becomes empty. A non-empty path
    // here starts with '/', so rfind finds one.
    out_.resize(parts_.path_begin + path.rfind('/'));
  }
  // Credentials are complete: drop an empty password's ':' and close with '@' when any is set.
  void finish_userinfo() {
    // Here "u:@h" has "u:" in the buffer; cutting back to username_end leaves "u", and the '@'
    // below makes "u@". For ":@h" both parts are empty and no '@' is written either.
    if (password_token_ && parts_.password_end == parts_.password_begin) {
      out_.resize(parts_.username_end);
      parts_.password_begin = parts_.password_end = parts_.username_end;
    }
    if (parts_.username_end > parts_.username_begin || parts_.password_end > parts_.password_begin)
      out_.push_back('@');
  }
  const char* host(std::string_view buffer) {
    // Must come first: it may shorten the buffer or add '@', and host_begin has to lie after that.
    // On error the buffer's tail is unspecified, so callers give up the parse.
    finish_userinfo();
    parts_.host_begin = size();
    const char* err = detail::parse_host(buffer, special_ == nullptr, out_);
    parts_.host_end = size();
    parts_.has_host = true;
    return err;
  }
  void append_credential(unsigned char c) {
    encode_into(out_, c, kUserinfo);
    // Until a ':' has been seen, the password offsets travel along with the end of the user name,
    // which keeps the password empty.
    if (password_token_) parts_.password_end = size();
    else parts_.username_end = parts_.password_begin = parts_.password_end = size();
  }

  std::string_view in_;
  const Url* base_;
  std::string out_;
  Url::Parts parts_;
  const Special* special_ = nullptr;
  State state_ = State::kSchemeStart;
  // Signed, because stepping back from the first byte makes it -1 for a moment before the loop
  // advances it to 0.
  ptrdiff_t p_ = 0;
  size_t buf_start_ = 0;  // start in the input of the pending authority/host/port/file-host text
  // at_sign_ records that an '@' was seen, password_token_ that the ':' before the password was,
  // and inside_brackets_ that a ':' belongs to an IPv6 literal and does not start a port.
  bool at_sign_ = false, password_token_ = false, inside_brackets_ = false;
  // True once the current segment's leading '/' is in the buffer; segment_start_ is the index of
  // that slash.
  bool segment_open_ = false;
  uint32_t segment_start_ = 0;
};

// Single use, since the buffer is moved into the result. Reaching the end of the input is a step
// of its own with c == -1, which lets each state close its component.
Result<Url> Parser::run() {
  for (;;) {
    const int c = at(p_);
    switch (state_) {
      case State::kSchemeStart:
        if (c != -1 && is_alpha(c)) {
          out_.push_back(lower(static_cast<char>(c)));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --p_;
        }
        break;

      case State::kScheme:
        if (c != -1 && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          out_.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          out_.push_back(':');
          set_scheme_end();
          if (scheme() == "file") {
            state_ = State::kFile;
          } else if (special_ && base_ && base_scheme() == scheme()) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special_) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (at(p_ + 1) == '/') {
            state_ = State::kPathOrAuthority;
            // Skips the first '/', so the next state sees what follows it: a second '/' means an
            // authority. Otherwise that first slash is the path's, and the path state writes it
            // again by itself.
            ++p_;
          } else {
            begin_path();
            parts_.opaque_path = true;
            state_ = State::kOpaquePath;
          }
        } else {
          // No ':' ended the run, so it was not a scheme, as in "foo/bar". Drop what was copied
          // and read the input again from its start; -1 becomes 0 when the loop advances.
          out_.clear();
          state_ = State::kNoScheme;
          p_ = -1;
        }
        break;

      case State::kNoScheme:
        if (!base_) return fail("relative URL without a base");
        if (base_->has_opaque_path()) {
          // An opaque path has no segments to resolve against, so only a fragment can be applied
          // to such a base.
          if (c != '#') return fail("relative URL with a cannot-be-a-base base");
          // Same scheme, path and query as the base, and an empty fragment.
          const auto& bp = base_parts();
          uint32_t end = bp.fragment_begin ? *bp.fragment_begin - 1 : static_cast<uint32_t>(base_->href().size());
          out_.assign(base_->href(), 0, end);
          parts_ = bp;
          parts_.fragment_begin.reset();
          special_ = find_special(scheme());
          if (!parts_.query_begin) parts_.path_end = size();
          out_.push_back('#');
          parts_.fragment_begin = size();
          state_ = State::kFragment;
        } else if (!base_is_file()) {
          state_ = State::kRelative;
          --p_;
        } else {
          state_ = State::kFile;
          --p_;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p_ + 1) == '/') {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++p_;
        } else {
          state_ = State::kRelative;
          --p_;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          begin_authority();
          buf_start_ = p_ + 1;
          state_ = State::kAuthority;
        } else {
          begin_path();
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kRelative:
        // Copies the scheme first because it sets special_, which the next test needs to decide
        // whether '\' counts as a slash. The fuller copy in the else branch overwrites this one.
        copy_base_prefix(false);
        if (c == '/' || (special_ && c == '\\')) {
          state_ = State::kRelativeSlash;
        } else {
          copy_base_prefix(true);
          copy_base_path();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            parts_.path_end = size();
            copy_base_query();
            if (base_parts().query_begin) {
              parts_.query_begin = parts_.path_end + 1;
            }
            out_.push_back('#');
            parts_.fragment_begin = size();
            state_ = State::kFragment;
          } else if (c != -1) {
            // Drops the base's last segment, so "c" against "/a/b" gives "/a/c". For an empty
            // reference the path and query are kept, without the base's fragment.
            shorten_path();
            state_ = State::kPath;
            --p_;
          } else {
            parts_.path_end = size();
            copy_base_query();
            if (base_parts().query_begin) parts_.query_begin = parts_.path_end + 1;
          }
        }
        break;

      case State::kRelativeSlash:
        if (special_ && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          begin_authority();
          buf_start_ = p_ + 1;
          state_ = State::kAuthority;
        } else {
          // A single slash keeps the base's credentials, host and port but none of its path.
          copy_base_prefix(true);
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p_ + 1) == '/') ++p_;
        else --p_;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          begin_authority();
          buf_start_ = p_;
          state_ = State::kAuthority;
          --p_;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // A further '@' shows that the earlier one belonged to the credentials, so it is written
          // as "%40". In "a@b@h" the user name becomes "a%40b" and the host is "h".
          if (at_sign_) {
            for (char e : std::string_view("%40")) {
              out_.push_back(e);
              if (password_token_) parts_.password_end = size();
              else parts_.username_end = parts_.password_begin = parts_.password_end = size();
            }
          }
          at_sign_ = true;
          for (size_t i = buf_start_; i < static_cast<size_t>(p_); ++i) {
            unsigned char b = in_[i];
            // Only the first ':' splits user name from password; later ones go through
            // append_credential and become "%3A".
            if (b == ':' && !password_token_) {
              password_token_ = true;
              out_.push_back(':');
              parts_.password_begin = parts_.password_end = size();
              continue;
            }
            append_credential(b);
          }
          buf_start_ = p_ + 1;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (at_sign_ && buf_start_ == static_cast<size_t>(p_)) return fail("empty host");
          // Goes back to just after the last '@', or to the start of the authority, so that the
          // host state reads this text once more.
          p_ = static_cast<ptrdiff_t>(buf_start_) - 1;
          inside_brackets_ = false;
          state_ = State::kHost;
        } else {
          // Nothing to do until the next character that ends or splits the authority.
          size_t end = p_ + 1;
          while (end < in_.size()) {
            char b = in_[end];
            if (b == '@' || b == '/' || b == '?' || b == '#' || (special_ && b == '\\')) break;
            ++end;
          }
          // One before the stopping byte, as the loop's advance then lands on it. The other bulk
          // scans in this function end the same way.
          p_ = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets_) {
          if (buf_start_ == static_cast<size_t>(p_)) return fail("empty host");
          if (const char* err = host(in_.substr(buf_start_, p_ - buf_start_))) return fail(err);
          buf_start_ = p_ + 1;
          state_ = State::kPort;
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          if (special_ && buf_start_ == static_cast<size_t>(p_)) return fail("empty host");
          if (const char* err = host(in_.substr(buf_start_, p_ - buf_start_))) return fail(err);
          // Steps back only after the host text has been cut out, because its length is measured
          // from p_.
          --p_;
          state_ = State::kPathStart;
          begin_path();
        } else {
          // Brackets are tracked while skipping ahead, so in "[::1]:80" the colons inside are
          // passed over and the scan stops at the one before 80.
          size_t i = p_;
          for (; i < in_.size(); ++i) {
            char b = in_[i];
            if (b == '[') inside_brackets_ = true;
            else if (b == ']') inside_brackets_ = false;
            else if ((b == ':' && !inside_brackets_) || b == '/' || b == '?' || b == '#' ||
                     (special_ && b == '\\'))
              break;
          }
          p_ = static_cast<ptrdiff_t>(i) - 1;
        }
        break;

      case State::kPort:
        if (c != -1 && is_digit(c)) {
          // digits accumulate in the input
        } else if (c == -1 || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
          std::string_view digits = in_.substr(buf_start_, p_ - buf_start_);
          if (!digits.empty()) {
            uint32_t port = 0;
            for (char d : digits) {
              port = port * 10 + (d - '0');
              // Checked after each digit, so the value is at most 655359 before it is refused and
              // cannot overflow, however many digits follow.
              if (port > 65535) return fail("invalid port number");
            }
            if (!special_ || special_->port != static_cast<int>(port)) {
              parts_.port = static_cast<uint16_t>(port);
              char buf[8];
              auto r = std::to_chars(buf, buf + sizeof buf, port);
              out_.push_back(':');
              out_.append(buf, r.ptr);
            }
          }
          begin_path();
          state_ = State::kPathStart;
          --p_;
        } else {
          return fail("invalid port number");
        }
        break;

      case State::kFile:
        // Coming from the no-scheme state the buffer is still empty, so the scheme has to be
        // written here. After a literal "file:" it is already there.
        if (out_.empty() || scheme() != "file") {
          out_.assign("file:");
          set_scheme_end();
        }
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_is_file()) {
          copy_base_prefix(true);
          copy_base_path();
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            parts_.path_end = size();
            copy_base_query();
            if (base_parts().query_begin) parts_.query_begin = parts_.path_end + 1;
            out_.push_back('#');
            parts_.fragment_begin = size();
            state_ = State::kFragment;
          } else if (c != -1) {
            if (!starts_with_windows_drive_letter(from_pointer())) shorten_path();
            else out_.resize(parts_.path_begin);
            state_ = State::kPath;
            --p_;
          } else {
            parts_.path_end = size();
            copy_base_query();
            if (base_parts().query_begin) parts_.query_begin = parts_.path_end + 1;
          }
        } else {
          begin_authority();
          parts_.host_begin = parts_.host_end = size();
          parts_.has_host = true;
          begin_path();
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
          begin_authority();
          buf_start_ = p_ + 1;
        } else {
          if (base_is_file()) {
            copy_base_prefix(true);
            const auto& bp = base_parts();
            std::string_view base_path =
                std::string_view(base_->href()).substr(bp.path_begin, bp.path_end - bp.path_begin);
            if (!starts_with_windows_drive_letter(from_pointer()) && base_path.size() >= 3 &&
                is_windows_drive_letter(base_path.substr(1, 2), true) &&
                (base_path.size() == 3 || base_path[3] == '/'))
              out_.append(base_path.substr(0, 3));
          } else {
            begin_authority();
            parts_.host_begin = parts_.host_end = size();
            parts_.has_host = true;
            begin_path();
          }
          state_ = State::kPath;
          --p_;
        }
        break;

      case State::kFileHost:
        if (c == -1 || c == '/' || c == '\\' || c == '?' || c == '#') {
          std::string_view buffer = in_.substr(buf_start_, p_ - buf_start_);
          --p_;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter is the path's first segment; the host stays empty.
            parts_.host_begin = parts_.host_end = size();
            parts_.has_host = true;
            begin_path();
            segment_start_ = size();
            segment_open_ = true;
            out_.push_back('/');
            out_.append(buffer);
            state_ = State::kPath;
          } else if (buffer.empty()) {
            parts_.host_begin = parts_.host_end = size();
            parts_.has_host = true;
            begin_path();
            state_ = State::kPathStart;
          } else {
            if (const char* err = host(buffer)) return fail(err);
            // The name "localhost" is reduced to the empty host, so both spellings give the same
            // href and local_file_path accepts either.
            if (std::string_view(out_).substr(parts_.host_begin) == "localhost") {
              out_.resize(parts_.host_begin);
              parts_.host_end = parts_.host_begin;
            }
            begin_path();
            state_ = State::kPathStart;
          }
        }
        break;

      case State::kPathStart:
        if (special_) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != -1) {
          state_ = State::kPath;
          if (c != '/') --p_;
        }
        break;

      case State::kPath: {
        // Opens a segment even when a terminator comes next, which is what keeps the trailing
        // slash of "/a/" as an empty last segment.
        if (!segment_open_) {
          segment_start_ = size();
          out_.push_back('/');
          segment_open_ = true;
        }
        const bool slash = c == '/' || (special_ && c == '\\');
        if (c == -1 || slash || c == '?' || c == '#') {
          segment_open_ = false;
          std::string_view seg = std::string_view(out_).substr(segment_start_ + 1);
          // Tests the encoded text in the buffer; neither '.' nor "%2e" is altered by the path
          // set, so both spellings are still visible.
          if (is_double_dot(seg)) {
            out_.resize(segment_start_);
            shorten_path();
            // When a slash follows, the next segment writes its own. Otherwise the path has to end
            // in one: "/a/b/.." becomes "/a/", not "/a".
            if (!slash) out_.push_back('/');
          } else if (is_single_dot(seg)) {
            out_.resize(segment_start_);
            if (!slash) out_.push_back('/');
          } else if (segment_start_ == parts_.path_begin && scheme() == "file" &&
                     is_windows_drive_letter(seg)) {
            // Only the first segment of a file path counts as a drive. The index skips the slash
            // and the letter, so "/C|" becomes "/C:".
            out_[segment_start_ + 2] = ':';
          }
          if (c == '?') start_query();
          else if (c == '#') start_fragment();
        } else {
          // The rest of the segment in one go.
          size_t end = p_;
          while (end < in_.size()) {
            char b = in_[end];
            if (b == '/' || b == '?' || b == '#' || (special_ && b == '\\')) break;
            ++end;
          }
          // Encoded in one call and left open; the byte at `end`, or the end of input, closes the
          // segment on the next step.
          encode_span(out_, in_.substr(p_, end - p_), kPath);
          p_ = static_cast<ptrdiff_t>(end) - 1;
        }
        break;
      }

      case State::kOpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          int next = at(p_ + 1);
          // Only the last space before '?' or '#' is escaped: in "x:a  #f" the first stays a space
          // and the second becomes "%20". Spaces at the very end of the input were trimmed by
          // parse().
          if (next == '?' || next == '#') out_.append("%20");
          else out_.push_back(' ');
        } else if (c != -1) {
          size_t end = p_;
          while (end < in_.size() && in_[end] != '?' && in_[end] != '#' && in_[end] != ' ') ++end;
          encode_span(out_, in_.substr(p_, end - p_), kC0Control);
          p_ = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kQuery:
        if (c == '#') {
          start_fragment();
        } else if (c != -1) {
          size_t end = in_.find('#', p_);
          if (end == std::string_view::npos) end = in_.size();
          // special_ is settled by now, so the apostrophe is escaped for "http" but kept for
          // other, non-special schemes.
          encode_span(out_, in_.substr(p_, end - p_), special_ ? kSpecialQuery : kQuery);
          p_ = static_cast<ptrdiff_t>(end) - 1;
        }
        break;

      case State::kFragment:
        if (c != -1) {
          // A further '#' needs no handling: it is part of the fragment and not in this set.
          encode_span(out_, in_.substr(p_), kFragment);
          p_ = static_cast<ptrdiff_t>(in_.size()) - 1;
        }
        break;
    }
    // Tested before advancing, so a state that stepped back at the end of input gets its successor
    // run once more with c == -1.
    if (p_ >= static_cast<ptrdiff_t>(in_.size())) break;
    ++p_;
  }

  if (!parts_.query_begin && !parts_.fragment_begin) parts_.path_end = size();
  // A path starting with an empty segment and no host would read as an authority: prefix "/.".
  if (!parts_.has_host && !parts_.opaque_path && parts_.path_end - parts_.path_begin > 1 &&
      out_[parts_.path_begin] == '/' && out_[parts_.path_begin + 1] == '/') {
    // For "foo:/a/..//b" the path comes out as "//b". Inserting "/." gives "foo:/.//b", and moving
    // the later offsets by two keeps pathname() at "//b".
    out_.insert(parts_.path_begin, "/.");
    parts_.path_begin += 2;
    parts_.path_end += 2;
    if (parts_.query_begin) *parts_.query_begin += 2;
    if (parts_.fragment_begin) *parts_.fragment_begin += 2;
  }
  // Without a host, all credential and host offsets collapse to one spot after the scheme, so the
  // accessors return empty views.
  if (!parts_.has_host) {
    parts_.username_begin = parts_.username_end = parts_.password_begin = parts_.password_end =
        parts_.host_begin = parts_.host_end = parts_.scheme_end + 1;
  }
  return Url(std::move(out_), parts_);
}

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }

}  // namespace

// This view and those of the other accessors point into href_, so they hold only as long as this
// Url exists unchanged.
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, parts_.scheme_end); }
std::string_view Url::username() const {
  return std::string_view(href_).substr(parts_.username_begin, parts_.username_end - parts_.username_begin);
}
std::string_view Url::password() const {
  return std::string_view(href_).substr(parts_.password_begin, parts_.password_end - parts_.password_begin);
}
std::optional<std::string_view> Url::host() const {
  if (!parts_.has_host) return std::nullopt;
  return std::string_view(href_).substr(parts_.host_begin, parts_.host_end - parts_.host_begin);
}
std::string Url::host_with_port() const {
  std::string out(hostname());
  if (parts_.port) {
    out.push_back(':');
    out += std::to_string(*parts_.port);
  }
  return out;
}
std::string_view Url::hostname() const { return host().value_or(std::string_view()); }
std::optional<uint16_t> Url::port() const { return parts_.port; }
std::string_view Url::pathname() const {
  return std::string_view(href_).substr(parts_.path_begin, parts_.path_end - parts_.path_begin);
}
// A bare '?' yields an empty view while no '?' yields nullopt. The end is one before
// fragment_begin, which leaves out the '#'.
std::optional<std::string_view> Url::query() const {
  if (!parts_.query_begin) return std::nullopt;
  uint32_t end = parts_.fragment_begin ? *parts_.fragment_begin - 1 : static_cast<uint32_t>(href_.size());
  return std::string_view(href_).substr(*parts_.query_begin, end - *parts_.query_begin);
}
std::optional<std::string_view> Url::fragment() const {
  if (!parts_.fragment_begin) return std::nullopt;
  return std::string_view(href_).substr(*parts_.fragment_begin);
}
std::string Url::search() const {
  auto q = query();
  std::string out;
  // An absent and an empty query both give "", so callers that need to tell them apart use
  // query(). hash() treats the fragment alike.
  if (!q || q->empty()) return out;
  out.reserve(q->size() + 1);
  out.push_back('?');
  out.append(*q);
  return out;
}
std::string Url::hash() const {
  auto f = fragment();
  std::string out;
  if (!f || f->empty()) return out;
  out.reserve(f->size() + 1);
  out.push_back('#');
  out.append(*f);
  return out;
}
bool Url::has_opaque_path() const { return parts_.opaque_path; }
bool Url::is_special() const { return parts_.special; }

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  auto q = query();
  if (!q) return {};
  return form_urlencoded_parse(*q);
}

// Control bytes and spaces are trimmed from both ends before the scan, so an all-blank input
// becomes empty and then fails without a base or resolves to the base.
Result<Url> parse(std::string_view input, const Url* base) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  // Copy only when the input needs cleaning: tabs/newlines removed, invalid UTF-8 repaired.
  std::string cleaned;
  bool has_tab_or_newline = false, ascii = true;
  {
    // Eight bytes at a time: any byte with its high bit set, or equal to TAB, LF or CR.
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto has_byte = [](uint64_t w, uint8_t b) {
      uint64_t x = w ^ (kOnes * b);
      // The XOR turns a matching byte into zero, and subtracting one from a zero byte sets its
      // high bit. `~x` discards bytes whose high bit was already set. A borrow can only mark bytes
      // above a real match, so the yes-or-no result is exact.
      return ((x - kOnes) & ~x & kHigh) != 0;
    };
    size_t i = 0;
    uint64_t high = 0;
    for (; i + 8 <= input.size(); i += 8) {
      uint64_t w;
      // memcpy allows a load from any alignment; byte order does not matter because the tests only
      // ask whether some byte matches.
      std::memcpy(&w, input.data() + i, 8);
      high |= w;
      if (has_byte(w, '\t') || has_byte(w, '\n') || has_byte(w, '\r')) has_tab_or_newline = true;
    }
    for (; i < input.size(); ++i) {
      unsigned char c = input[i];
      has_tab_or_newline |= c == '\t' || c == '\n' || c == '\r';
      // Tail bytes land in the lowest byte of `high`, whose top bit kHigh covers as well.
      high |= c;
    }
    ascii = (high & kHigh) == 0;
  }
  if (has_tab_or_newline) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    // From here `input` refers to `cleaned`, which must therefore live until the parser has run.
    // Dropping tabs and newlines removes only ASCII bytes, so `ascii` still holds.
    input = cleaned;
  }
  if (!ascii && !detail::is_valid_utf8(input)) {
    // `input` may refer to `cleaned` itself; the call builds its result in full before the
    // assignment replaces the old text.
    cleaned = detail::utf8_repaired(input);
    input = cleaned;
  }
  Parser parser(input, base);
  return parser.run();
}

Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  std::string repaired;
  if (!detail::is_valid_utf8(domain)) {
    repaired = detail::utf8_repaired(domain);
    // Repoints the view at the local copy, which lives until the conversion below is done.
    domain = repaired;
  }
  if (const char* err = detail::domain_to_ascii_into(domain, out)) return fail(err);
  return out;
}

// Fails for other schemes and for a non-empty host, so a file on a named server is not mistaken
// for a local one.
Result<std::filesystem::path> local_file_path(const Url& u) {
  if (u.scheme() != "file") return fail("not a file URL");
  if (!u.hostname().empty()) return fail("file URL host is not local");
  std::string out;
  std::string_view path = u.pathname();
  out.reserve(path.size());
  // Segment by segment, so that an encoded '/' cannot split a segment in two.
  size_t pos = 0;
  // `pos` sits on the slash that opens a segment. For "/a/b" the first round takes "a" and moves
  // to index 2. An empty last segment still writes its slash, so "/a/" keeps it.
  while (pos < path.size()) {
    size_t next = path.find('/', pos + 1);
    if (next == std::string_view::npos) next = path.size();
    out.push_back('/');
    const size_t seg = out.size();
    detail::percent_decode_into(path.substr(pos + 1, next - pos - 1), out);
    std::string_view decoded = std::string_view(out).substr(seg);
    // The raw segment holds no slash, so one found after decoding came from an escape: "/a%2Fb" is
    // refused and not read as two directories.
    if (decoded.find('/') != std::string_view::npos) return fail("encoded slash in file URL path");
    // A NUL would end the name early in system calls that take C strings.
    if (decoded.find('\0') != std::string_view::npos) return fail("NUL in file URL path");
    pos = next;
  }
  if (out.empty()) out.push_back('/');
  return std::filesystem::path(std::move(out));
}

// Signals refusal with an empty path, where local_file_path returns an error. It looks at neither
// scheme nor host, so callers check those themselves.
std::filesystem::path file_url_to_path(const Url& u) {
  std::string_view path = u.pathname();
  std::string out;
  out.reserve(path.size());
  detail::percent_decode_into(path, out);
  // A decoded '/' or NUL came from %2F or %00: refuse rather than name another file.
  size_t slashes = 0, encoded_slashes = 0;
  for (char c : path) slashes += c == '/';
  for (char c : out) encoded_slashes += c == '/';
  // Decoding keeps every literal '/' and can only add more, so unequal counts mean that an escaped
  // one was present.
  if (encoded_slashes != slashes || out.find('\0') != std::string::npos) return {};
  if (out.empty()) out.push_back('/');
  return std::filesystem::path(std::move(out));
}

// Splits on '&' and '=' before decoding, so "%26" and "%3D" end up inside a name or value. Order
// and duplicates are kept.
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view s) {
    std::string out;
    out.reserve(s.size());
    detail::percent_decode_into(s, out, true);
    // Escapes can decode to bytes that are not UTF-8, such as "%FF", so the check has to follow
    // decoding.
    if (!detail::is_valid_utf8(out)) out = detail::utf8_repaired(out);
    return out;
  };
  size_t pos = 0;
  // `pos` may equal the size after a trailing '&'; the piece is then empty and is skipped, as are
  // those in "a&&b".
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view seq = query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
    if (!seq.empty()) {
      size_t eq = seq.find('=');
      // Only the first '=' splits: "a=b=c" gives "a" and "b=c". Without one, the whole piece is
      // the name and the value is empty; "=x" has an empty name.
      std::string_view name = seq.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return pairs;
}

}  // namespace velmora::url
