// Each call opens the log for appending, writes one whole line with one write
// and closes it; append mode places concurrent lines from this and a successor
// process at the end without interleaving their bytes.
#include "app/app_log.h"

#include <chrono>
#include <cstdio>

#include "platform/clock.h"
#include "platform/file_writer.h"
#include "platform/platform_info.h"

namespace vorlisk {
namespace {

// Days since 1970-01-01 to (year, month, day) in the proleptic Gregorian calendar.
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

constexpr uint32_t NOT_A_CHAR = 0xFFFFFFFF;

// Decodes the character at s[i] and moves i past it; a byte that starts no valid
// sequence gives NOT_A_CHAR and moves one byte.
uint32_t next_char(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
  if (extra == 0) {
    ++i;
    return c;
  }
  if (extra < 0 || s.size() - i <= static_cast<size_t>(extra)) {
    ++i;
    return NOT_A_CHAR;
  }
  uint32_t cp = c & (0x3Fu >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char cont = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cont & 0xC0) != 0x80) {
      ++i;
      return NOT_A_CHAR;
    }
    cp = (cp << 6) | (cont & 0x3F);
  }
  i += static_cast<size_t>(extra) + 1;
  return cp;
}

}  // namespace

std::string format_log_timestamp(int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  int64_t days = unix_seconds / 86400;
  int64_t rest = unix_seconds % 86400;
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02d:%02d:%02dZ", static_cast<long long>(year), month, day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

std::string format_log_line(int64_t unix_seconds, unsigned long pid, std::string_view text) {
  std::string line = format_log_timestamp(unix_seconds);
  line += " [";
  line += std::to_string(pid);
  line += "] ";
  line += text;
  line += '\n';
  return line;
}

std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t a = 0; a < args.size(); ++a) {
    if (a) out += ", ";
    out += '"';
    const std::string& s = args[a];
    for (size_t i = 0; i < s.size();) {
      size_t start = i;
      uint32_t cp = next_char(s, i);
      if (cp == '\\') out += "\\\\";
      else if (cp == '"') out += "\\\"";
      else if (cp == '\t') out += "\\t";
      else if (cp == '\r') out += "\\r";
      else if (cp == '\n') out += "\\n";
      else if (cp != NOT_A_CHAR && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
        out += buf;
      } else {
        out.append(s, start, i - start);
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

void append_app_log_in(const std::string& dir, int64_t unix_seconds, unsigned long pid, std::string_view text) {
  if (!create_folders(dir)) return;
  std::string path = dir + "/updater.log";
  auto size = file_size(path);
  if (size && *size > APP_LOG_ROTATE_BYTES) (void)rename_file(path, path + ".1");  // a failed move lets the log grow
  (void)append_to_file(path, format_log_line(unix_seconds, pid, text));
}

void append_app_log(const std::optional<std::string>& data_dir, std::string_view text) {
  if (!data_dir) return;
  // The process's clock: a log line is dated by the machine's time, whoever writes it.
  append_app_log_in(*data_dir, real_clock()->wall_now_ms() / 1000, current_process_id(), text);
}

}  // namespace vorlisk
