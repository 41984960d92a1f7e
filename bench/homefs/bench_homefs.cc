// Archiving and extracting trees, each against the tar program doing the
// same work in the same run, for a 1 GiB tree of mixed files and for
// 100,000 small files:
//   archive: archive::Write as tar.gz   vs  tar -czf
//   extract: homefs ExtractTar          vs  tar -x
// The pairs run interleaved, round after round. Every archive written is
// unpacked by tar and compared with the source tree, every extracted tree
// compared with the source (diff -r); a difference ends the benchmark with
// status 1. Prints the median of each pair's ratios (ours / tar's) with
// their spread; the goal is at most 1.2.
//
// Usage: bench_homefs [scratch-dir [rounds]]   (default /tmp, 3; needs about 4 GiB)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "bench/spread.h"
#include "homefs/homefs.h"
#include "homefs/testing/trees.h"

namespace {

using vennic::homefs::testing::Sh;

double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    std::fprintf(stderr, "FAILED: %s: %s\n", cmd.c_str(), r.output.c_str());
    std::exit(1);
  }
}

// Dies unless `got` holds the same files with the same bytes as `want`.
void ExpectSameTree(const std::string& want, const std::string& got, const std::string& what) {
  auto r = Sh("diff -r -q " + want + " " + got);
  if (r.status != 0) {
    std::fprintf(stderr, "FAILED: %s differs from its source:\n%.2000s\n", what.c_str(),
                 r.output.c_str());
    std::exit(1);
  }
}

void Put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ::close(fd);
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
  auto put = Put;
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

// 100,000 small text files (100 B .. 4 KiB) in 1,000 directories.
void MakeSmallFiles(const std::string& root) {
  Rng rng;
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    size_t n = 100 + rng.Next() % 4000;
    text.assign(n, 'a');
    for (size_t k = 0; k < n; k += 8) text[k] = static_cast<char>('a' + rng.Next() % 26);
    Put(fmt::format("{}/d{:03d}/f{:05d}.txt", root, i % 1000, i), text);
  }
}

// Runs the archive and extract pairs over `tree`, `rounds` times.
void Measure(const std::string& name, const std::string& tree, const std::string& work,
             int rounds) {
  MustSh("sync");
  // Warm the page cache for both sides.
  MustSh("tar -C " + tree + " -cf - . | cat >/dev/null");
  std::string ours_tgz = work + "/ours.tar.gz", tar_tgz = work + "/tar.tar.gz";
  std::string plain = work + "/tree.tar";
  std::string dest = work + "/dest", check = work + "/check";
  MustSh("tar -C " + tree + " -cf " + plain + " .");
  auto fresh = [&](const std::string& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  };
  auto unpacked = [&](const std::string& tgz, const std::string& what) {
    fresh(check);
    MustSh("tar -C " + check + " -xzf " + tgz);
    ExpectSameTree(tree, check, what);
    std::filesystem::remove_all(check);
  };
  vennic::homefs::Service svc(vennic::Error::Shared("invalid request"));
  vennic::bench::Spread archive, extract;
  double ours_a_best = 1e18, tar_a_best = 1e18, ours_x_best = 1e18, tar_x_best = 1e18;
  for (int round = 0; round < rounds; ++round) {
    // Archive: ours against tar -czf, both writing a file in the same place.
    double ours_a = Seconds([&] {
      int fd = ::open(ours_tgz.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      vennic::FdWriter out(fd);
      Must(vennic::archive::Write(tree, vennic::archive::Format(""), out), "archive");
      ::close(fd);
    });
    double tar_a = Seconds([&] { MustSh("tar -C " + tree + " -czf " + tar_tgz + " ."); });
    unpacked(ours_tgz, name + ": our archive");
    if (round == 0) unpacked(tar_tgz, name + ": tar's archive");
    // Extract: a plain tar of the tree through the confined access against
    // tar -x, each into an empty directory on the same file system.
    fresh(dest);
    MustSh("sync");
    double ours_x = Seconds([&] {
      int fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
      vennic::FdReader in(fd);
      auto r = svc.ExtractTar(vennic::homefs::Dir{dest, "home/app"}, in);
      ::close(fd);
      if (!r.ok()) Must(r.error(), "extract");
    });
    ExpectSameTree(tree, dest + "/home/app", name + ": our extraction");
    fresh(dest);
    MustSh("sync");
    double tar_x = Seconds([&] {
      MustSh("mkdir -p " + dest + "/home/app && tar -C " + dest + "/home/app -xf " + plain);
    });
    if (round == 0) ExpectSameTree(tree, dest + "/home/app", name + ": tar's extraction");
    std::printf("%s, round %d: archive ours %.2fs, tar -czf %.2fs; extract ours %.2fs, tar -x %.2fs\n",
                name.c_str(), round + 1, ours_a, tar_a, ours_x, tar_x);
    archive.Add(ours_a / tar_a);
    extract.Add(ours_x / tar_x);
    ours_a_best = std::min(ours_a_best, ours_a);
    tar_a_best = std::min(tar_a_best, tar_a);
    ours_x_best = std::min(ours_x_best, ours_x);
    tar_x_best = std::min(tar_x_best, tar_x);
  }
  std::printf("%s: archive tar.gz ours %.1f MiB, tar %.1f MiB\n", name.c_str(),
              std::filesystem::file_size(ours_tgz) / 1048576.0,
              std::filesystem::file_size(tar_tgz) / 1048576.0);
  std::printf("%s, ratios ours / tar (goal <= 1.2): archive %s, extract %s\n", name.c_str(),
              archive.Text().c_str(), extract.Text().c_str());
  for (const auto& p : {ours_tgz, tar_tgz, plain, dest}) std::filesystem::remove_all(p);
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp";
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string work = base + "/vennic-bench-homefs";
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  std::string tree = work + "/tree";
  std::printf("making a 1 GiB tree in %s ...\n", tree.c_str());
  MakeTree(tree);
  Measure("1 GiB of mixed files", tree, work, rounds);
  std::filesystem::remove_all(tree);
  std::printf("making 100,000 small files in %s ...\n", tree.c_str());
  MakeSmallFiles(tree);
  Measure("100,000 small files", tree, work, rounds);
  std::filesystem::remove_all(work);
  return 0;
}
