// lark_compare: compares two bitstream files record by record, or two speech
// files frame by frame, and names the first frame where they differ.
//
//   lark_compare --bits a.bit b.bit
//   lark_compare --pcm a.raw b.raw
//
// Exit 0 when identical, 1 when they differ, 2 on usage or I/O errors.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool read_words(const char* path, std::vector<std::int16_t>& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "lark_compare: cannot open %s\n", path);
    return false;
  }
  std::int16_t buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, sizeof buf[0], 4096, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

// Start offsets of the records of a bitstream (a record is sync, size, size bits).
// This walk is deliberately not the library's RecordReader: the reader stops at a
// size word that is no serial size and at a record cut short, as a decoder must,
// while this tool compares damaged streams too (a channel's or a fuzzer's output),
// so it steps over any non-negative size and counts a short last record, and can
// still name the first record that differs after the damage.
std::vector<std::size_t> record_starts(const std::vector<std::int16_t>& w) {
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos + 2 <= w.size();) {
    starts.push_back(pos);
    const int size = w[pos + 1];
    if (size < 0) break;
    pos += 2 + static_cast<std::size_t>(size);
  }
  return starts;
}

int compare_bits(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
  const std::vector<std::size_t> ra = record_starts(a);
  const std::vector<std::size_t> rb = record_starts(b);
  const std::size_t n = ra.size() < rb.size() ? ra.size() : rb.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t la = (k + 1 < ra.size() ? ra[k + 1] : a.size()) - ra[k];
    const std::size_t lb = (k + 1 < rb.size() ? rb[k + 1] : b.size()) - rb[k];
    if (la != lb || std::memcmp(&a[ra[k]], &b[rb[k]], la * sizeof(std::int16_t)) != 0) {
      std::printf("records differ first at frame %zu (1-based %zu)\n", k, k + 1);
      return 1;
    }
  }
  if (ra.size() != rb.size()) {
    std::printf("identical for %zu records; then one file has %zu records, the other %zu\n", n, ra.size(),
                rb.size());
    return 1;
  }
  std::printf("identical: %zu records\n", n);
  return 0;
}

int compare_pcm(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      std::printf("speech differs first at frame %zu (sample %zu: %d vs %d)\n", i / 80, i, a[i], b[i]);
      return 1;
    }
  }
  if (a.size() != b.size()) {
    std::printf("identical for %zu samples; lengths %zu and %zu\n", n, a.size(), b.size());
    return 1;
  }
  std::printf("identical: %zu frames\n", n / 80);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "--bits") != 0 && std::strcmp(argv[1], "--pcm") != 0)) {
    std::fprintf(stderr, "usage: lark_compare --bits|--pcm file_a file_b\n");
    return 2;
  }
  std::vector<std::int16_t> a;
  std::vector<std::int16_t> b;
  if (!read_words(argv[2], a) || !read_words(argv[3], b)) return 2;
  return std::strcmp(argv[1], "--bits") == 0 ? compare_bits(a, b) : compare_pcm(a, b);
}
