/*
 * Formats each event as a single line, prints it to stderr and appends it to a size-capped file
 * when one is open. One process-wide sink holds the file, its byte count, its cap and the level,
 * all guarded by one mutex. A line is built before the lock is taken; filtering, rotation and
 * writing then happen under it. Once the file has been given up, its null pointer keeps later
 * lines on stderr until a file is opened again.
 */
#include "support/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>

#include "support/fs.hpp"

namespace velmora::log {
namespace {

struct Sink {
  std::mutex mu;
  Level level = Level::info;
  std::FILE* file = nullptr;
  std::filesystem::path path;
  std::uintmax_t size = 0;
  std::uintmax_t max_bytes = kDefaultMaxBytes;
};

Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: threads may log while the process exits
  return *s;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO ";
    case Level::warn: return "WARN ";
    case Level::error: return "ERROR";
  }
  return "?    ";
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Seconds and milliseconds come from the same `now`, so they cannot disagree when a second turns
  // over.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
  return buf;
}

// Gives up on the file after a failure, saying so once.
void drop_file(Sink& s, const std::string& why) {
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
  std::fprintf(stderr, "log: %s: %s; logging to stderr only\n", s.path.c_str(), why.c_str());
}

// Runs with the mutex held and the file open. Any failure leaves s.file null, which the caller
// must test before writing.
void rotate(Sink& s) {
  std::fclose(s.file);
  s.file = nullptr;
  std::error_code ec;
  std::filesystem::rename(s.path, std::filesystem::path(s.path.string() + ".1"), ec);
  if (ec) return drop_file(s, "cannot rotate: " + ec.message());
  s.file = std::fopen(s.path.c_str(), "ae");
  if (!s.file) return drop_file(s, "cannot reopen: " + system_error_text(errno));
  s.size = 0;
}

}  // namespace

Status open_file(const std::filesystem::path& file, std::uintmax_t max_bytes) {
  if (auto ok = fs::create_dirs(file.parent_path()); !ok) return ok;
  std::FILE* f = std::fopen(file.c_str(), "ae");
  if (!f) return fail(system_error(errno));
  std::error_code ec;
  // What the file already holds counts towards the cap, since it is opened for appending.
  const auto size = std::filesystem::file_size(file, ec);
  Sink& s = sink();
  // The new file is open before the sink is touched, so a failure above leaves an earlier log file
  // in use.
  std::lock_guard lock(s.mu);
  if (s.file) std::fclose(s.file);
  s.file = f;
  s.path = file;
  s.size = ec ? 0 : size;
  s.max_bytes = max_bytes;
  return {};
}

void close_file() {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.file) std::fclose(s.file);
  s.file = nullptr;
}

void set_level(Level level) {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  s.level = level;
}

void write(Level level, std::string_view component, std::string_view message) {
  Sink& s = sink();
  std::string line = timestamp();
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += component;
  line += ": ";
  for (char c : message) {
    if (c == '\n') line += "\\n";
    else if (c == '\r') line += "\\r";
    else line += c;
  }
  line += '\n';
  std::lock_guard lock(s.mu);
  // Relies on Level being declared from least to most severe.
  if (level < s.level) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  if (!s.file) return;
  // With a cap of 100 and 90 bytes written, a 20-byte line rotates first. An empty file is never
  // rotated, so a line longer than the cap is still written.
  if (s.size > 0 && s.size + line.size() > s.max_bytes) {
    rotate(s);
    if (!s.file) return;
  }
  // Flushing each line brings a write error out now and keeps the line if the process then
  // crashes.
  if (std::fwrite(line.data(), 1, line.size(), s.file) != line.size() || std::fflush(s.file) != 0)
    return drop_file(s, "cannot write: " + system_error_text(errno));
  s.size += line.size();
}

void current_exception(std::string_view component, std::string_view context, Level level) {
  std::string what = "unknown exception";
  // Outside a handler this is null, and the line says "unknown exception".
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      // Not a std::exception: nothing more to say than that it happened.
    }
  }
  write(level, component, std::string(context) + ": " + what);
}

}  // namespace velmora::log
