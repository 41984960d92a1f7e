// Archiving and extracting a 1 GiB tree of mixed files, each against the
// tar program doing the same work in the same run:
//   archive: archive::Write as tar.gz   vs  tar -czf
//   extract: homefs ExtractTar          vs  tar -x
// Prints each time and the ratio (ours / tar's); the goal is at most 1.2.
//
// Usage: bench_homefs [scratch-dir]   (default /tmp; needs about 4 GiB)

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "archive/archive.h"
#include "homefs/homefs.h"
#include "homefs/testsupport.h"

namespace {

using vennic::homefs::testing::Sh;

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Best of n runs, with prepare() (not timed) before each.
double Best(int n, const std::function<void()>& prepare, const std::function<void()>& run) {
  double best = 1e18;
  for (int i = 0; i < n; ++i) {
    prepare();
    best = std::min(best, Seconds(run));
  }
  return best;
}

void Must(const vennic::Status& st, const char* what) {
  if (!st.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().what());
    std::exit(1);
  }
}

void MustSh(const std::string& cmd) {
  auto r = Sh(cmd);
  if (r.status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", cmd.c_str(), r.output.c_str());
    std::exit(1);
  }
}

struct Rng {
  uint64_t s = 88172645463325252ull;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// About 1 GiB: source-like text in many small files, logs and data in
// medium files, and incompressible media in large ones.
void MakeTree(const std::string& root) {
  static const char* kWords[] = {"func", "return", "if", "else", "for", "const", "value",
                                 "error", "nil", "string", "int", "package", "import", "{",
                                 "}", "(", ")", "=", ":=", "\n", "\t", "user", "id", "name"};
  Rng rng;
  auto text = [&](size_t n) {
    std::string out;
    out.reserve(n + 16);
    while (out.size() < n) {
      out += kWords[rng.Next() % std::size(kWords)];
      out += ' ';
    }
    out.resize(n);
    return out;
  };
  auto noise = [&](size_t n) {
    std::string out(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
      uint64_t v = rng.Next();
      std::memcpy(&out[i], &v, 8);
    }
    return out;
  };
  auto put = [](const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::perror(path.c_str());
      std::exit(1);
    }
    ::close(fd);
  };
  size_t total = 0;
  // ~300 MiB of small text files (4 KiB .. 60 KiB) in nested directories.
  for (int i = 0; total < (300u << 20); ++i) {
    size_t n = 4096 + rng.Next() % (56 * 1024);
    put(fmt::format("{}/src/pkg{:02d}/mod{:02d}/file{:05d}.go", root, i % 40, (i / 40) % 20, i),
        text(n));
    total += n;
  }
  // ~300 MiB of medium text files (1 .. 8 MiB).
  for (int i = 0; total < (600u << 20); ++i) {
    size_t n = (1u << 20) + rng.Next() % (7u << 20);
    put(fmt::format("{}/data/log{:03d}.txt", root, i), text(n));
    total += n;
  }
  // ~424 MiB of incompressible files (16 .. 64 MiB).
  for (int i = 0; total < (1024u << 20); ++i) {
    size_t n = std::min<size_t>((16u << 20) + rng.Next() % (48u << 20), (1024u << 20) - total);
    put(fmt::format("{}/media/clip{:02d}.bin", root, i), noise(n));
    total += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp";
  std::string work = base + "/vennic-bench-homefs";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::string tree = work + "/tree";
  std::printf("making a 1 GiB tree in %s ...\n", tree.c_str());
  MakeTree(tree);
  MustSh("sync");
  // Warm the page cache for both sides.
  MustSh("tar -C " + tree + " -cf - . | cat >/dev/null");

  // Archive: ours against tar -czf, both writing a file in the same place.
  std::string ours_tgz = work + "/ours.tar.gz", tar_tgz = work + "/tar.tar.gz";
  auto nothing = [] {};
  double ours_a = Best(2, nothing, [&] {
    int fd = ::open(ours_tgz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    vennic::FdWriter out(fd);
    Must(vennic::archive::Write(tree, vennic::archive::Format(""), out), "archive");
    ::close(fd);
  });
  double tar_a = Best(2, nothing, [&] { MustSh("tar -C " + tree + " -czf " + tar_tgz + " ."); });
  std::printf("archive tar.gz: ours %.2fs (%.1f MiB), tar -czf %.2fs (%.1f MiB), ratio %.2f\n",
              ours_a, std::filesystem::file_size(ours_tgz) / 1048576.0, tar_a,
              std::filesystem::file_size(tar_tgz) / 1048576.0, ours_a / tar_a);
  std::filesystem::remove(ours_tgz);
  std::filesystem::remove(tar_tgz);

  // Extract: a plain tar of the tree through the confined access against
  // tar -x, each into an empty directory on the same file system.
  std::string plain = work + "/tree.tar";
  MustSh("tar -C " + tree + " -cf " + plain + " .");
  std::filesystem::remove_all(tree);
  MustSh("cat " + plain + " >/dev/null");
  std::string dest = work + "/dest";
  auto fresh = [&] {
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest);
    MustSh("sync");
  };
  vennic::homefs::Service svc(vennic::Error::Shared("invalid request"));
  double ours_x = Best(2, fresh, [&] {
    int fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    vennic::FdReader in(fd);
    auto r = svc.ExtractTar(vennic::homefs::Dir{dest, "home/app"}, in);
    ::close(fd);
    if (!r.ok()) Must(r.error(), "extract");
  });
  double tar_x = Best(2, fresh, [&] {
    MustSh("mkdir -p " + dest + "/home/app && tar -C " + dest + "/home/app -xf " + plain);
  });
  std::printf("extract tar: ours %.2fs, tar -x %.2fs, ratio %.2f\n", ours_x, tar_x,
              ours_x / tar_x);
  std::printf("ratios (goal <= 1.2): archive %.2f, extract %.2f\n", ours_a / tar_a,
              ours_x / tar_x);
  std::filesystem::remove_all(work);
  return 0;
}
