// The drive map (letter -> device or image path) and the in-memory volume. The
// device opener itself is in linux/volume_linux.cpp.
#include "platform/volume.h"

#include <cstdlib>
#include <cstring>

namespace vorlisk {

namespace {

// Parses the VORLISK_DRIVES text into a map from upper-case letter to path, answers letter lookups
// from it, and serves positioned reads from a string held in memory. Each lookup reads and parses
// the environment again, so a changed setting shows at the next call. Letters are upper-cased both
// when stored and when looked up; the two must stay matched.
char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::map<char, std::string> current_drive_map() {
  const char* env = std::getenv("VORLISK_DRIVES");
  return parse_drive_map(env ? std::string_view(env) : std::string_view());
}

class MemoryVolume final : public VolumeReader {
 public:
  explicit MemoryVolume(std::string bytes) : bytes_(std::move(bytes)) {}
  ReadOutcome read_at(uint64_t offset, void* buf, size_t n) override {
    // Tested before the end check, which would otherwise report such an offset as a plain end of
    // volume.
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
      return ReadOutcome{0, SYS_ERROR_NEGATIVE_SEEK, true};
    }
    // Success with 0 bytes; it also keeps the subtraction below from wrapping.
    if (offset >= bytes_.size()) return ReadOutcome{};
    size_t available = bytes_.size() - static_cast<size_t>(offset);
    // With 10 bytes held, 8 asked at offset 6 gives 4.
    size_t take = n < available ? n : available;
    std::memcpy(buf, bytes_.data() + offset, take);
    return ReadOutcome{take, 0, false};
  }
  std::optional<uint64_t> size_bytes() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace

std::map<char, std::string> parse_drive_map(std::string_view text) {
  std::map<char, std::string> map;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = trim_blanks(text.substr(0, comma));
    // Advances before any continue, so a rejected entry cannot loop forever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // The first "=" splits, so a path may contain "=" but not a comma.
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view letter = trim_blanks(entry.substr(0, eq));
    std::string_view path = trim_blanks(entry.substr(eq + 1));
    if (letter.size() != 1 || !is_ascii_letter(letter[0]) || path.empty()) continue;
    map[upper_ascii(letter[0])] = std::string(path);
  }
  return map;
}

std::optional<std::string> drive_device_path(char32_t letter) {
  // The range test comes before narrowing: U+0143 would otherwise become 0x43, "C".
  if (letter > 0x7F || !is_ascii_letter(static_cast<char>(letter))) return std::nullopt;
  std::map<char, std::string> map = current_drive_map();
  auto it = map.find(upper_ascii(static_cast<char>(letter)));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::string mapped_drive_letters() {
  std::string letters;
  for (const auto& [letter, path] : current_drive_map()) letters.push_back(letter);
  return letters;
}

std::unique_ptr<VolumeReader> make_memory_volume(std::string bytes) {
  return std::make_unique<MemoryVolume>(std::move(bytes));
}

}  // namespace vorlisk
