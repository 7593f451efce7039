#include "core/foundations/gzip.h"

#include <zlib.h>

#include <stdexcept>

namespace halvoren {

std::optional<std::string> read_gzip_file(const std::filesystem::path &path, size_t limit) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string data;
  bool ok = true;
  char buf[1 << 16];
  while (true) {
    int n = gzread(f, buf, sizeof buf);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) {
      ok = false;
      break;
    }
  }
  // zlib hands a file that is not gzip through unchanged; such a file is not ours.
  if (ok && gzdirect(f)) ok = false;
  int errnum = Z_OK;
  gzerror(f, &errnum);
  if (errnum != Z_OK) ok = false;  // truncated or corrupt stream
  gzclose(f);
  if (!ok) return std::nullopt;
  return data;
}

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 window bits, +16 for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef *>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  out.resize(written);
  return out;
}

}  // namespace halvoren
