/*
 * Turns a file into a byte key that can outlive its name, and turns the key back into an open
 * descriptor or a folder path. handle_at packs what the kernel answers, open_handle_on unpacks it,
 * and folder_path_of_handle opens through the latter and asks /proc for the current path.
 */
#include "platform/linux/file_handle_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vorlisk::linux_layer {

std::optional<std::string> handle_at(int at, const std::string& name, int flags) {
  struct {
    file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } h;
  // The kernel reads this as the room available and replaces it with the length used.
  h.head.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  if (::name_to_handle_at(at, name.c_str(), &h.head, &mount_id, flags) != 0) return std::nullopt;
  if (h.head.handle_bytes > MAX_HANDLE_SZ) return std::nullopt;
  std::string key(sizeof(int), '\0');
  const int type = h.head.handle_type;
  std::memcpy(key.data(), &type, sizeof type);
  key.append(reinterpret_cast<const char*>(h.head.f_handle), h.head.handle_bytes);
  return key;
}

int open_handle_on(int on, std::string_view handle, int flags) {
  // Bounds the copy into the fixed buffer below; a key of just the type, with no handle bytes,
  // still passes.
  if (handle.size() < sizeof(int) || handle.size() - sizeof(int) > MAX_HANDLE_SZ) return -1;
  struct {
    file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
  } h;
  int type;
  std::memcpy(&type, handle.data(), sizeof type);
  h.head.handle_type = type;
  h.head.handle_bytes = static_cast<unsigned>(handle.size() - sizeof type);
  std::memcpy(h.head.f_handle, handle.data() + sizeof type, h.head.handle_bytes);
  return ::open_by_handle_at(on, &h.head, flags);
}

std::optional<std::string> folder_path_of_handle(int on, std::string_view handle) {
  // O_PATH is enough for reading the /proc link, and O_DIRECTORY refuses anything but a folder.
  const int fd = open_handle_on(on, handle, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  std::string target(4096, '\0');
  const ssize_t n = ::readlink(link, target.data(), target.size());
  ::close(fd);
  // A result that fills the buffer may have been cut short, so it is refused.
  if (n <= 0 || static_cast<size_t>(n) >= target.size() || target[0] != '/') return std::nullopt;
  target.resize(static_cast<size_t>(n));
  return target;
}

}  // namespace vorlisk::linux_layer
