// Office text of a package of many small parts: a presentation of 400,001 slides
// of a few dozen bytes each (made once in /tmp with libzip), read by
// extract_office_text, beside `unzip -p FILE 'ppt/slides/*' | grep -c WORD` on
// the same file in the same run. Best of several runs each.
//
// Usage: bench_office_text [file] [runs]   (default /tmp/vorlisk-slides-400001.pptx, 3)
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "extract/office_text.h"
#include "platform/file_access.h"
#include "platform/platform.h"
#include "support/best_of.h"

using vorlisk::bench::best_seconds;

namespace {

constexpr int SLIDES = 400'001;

bool make_package(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return true;
  const std::string partial = path + ".part";
  int error = 0;
  zip_t* archive = zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return false;
  for (int i = 1; i <= SLIDES; ++i) {
    std::string body = "<p:sld><a:p><a:t>slide " + std::to_string(i) + (i == SLIDES ? " needle" : "") +
                       "</a:t></a:p></p:sld>";
    char* bytes = static_cast<char*>(std::malloc(body.size()));
    std::copy(body.begin(), body.end(), bytes);
    zip_source_t* source = zip_source_buffer(archive, bytes, body.size(), /*freep=*/1);
    std::string name = "ppt/slides/slide" + std::to_string(i) + ".xml";
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_discard(archive);
      return false;
    }
  }
  if (zip_close(archive) != 0) return false;
  std::filesystem::rename(partial, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = argc > 1 ? argv[1] : "/tmp/vorlisk-slides-400001.pptx";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!make_package(path)) {
    std::fprintf(stderr, "cannot create %s\n", path.c_str());
    return 1;
  }
  std::printf("office text of %d slides (%s)\n", SLIDES, path.c_str());
  size_t bytes = 0;
  double ours = best_seconds(runs, [&] {
    auto text = vorlisk::extract_office_text(vorlisk::real_platform()->files(), path, "pptx");
    bytes = text ? text->size() : 0;
    return text.has_value();
  });
  std::printf("  %-36s  %.3f s  (%zu bytes of text)\n", "extract_office_text", ours, bytes);
  const std::string peer = "unzip -p '" + path + "' 'ppt/slides/*' | grep -c needle >/dev/null";
  double theirs = best_seconds(runs, [&] { return std::system(peer.c_str()) == 0; });
  if (theirs < 0) std::printf("  %-36s  not available\n", "unzip -p | grep -c");
  else std::printf("  %-36s  %.3f s\n", "unzip -p | grep -c", theirs);
  return 0;
}
