// Benchmark, not a test: archiving a 10,000-file project tree with
// project::build_archive beside Python's zipfile doing the same (same files,
// DEFLATE level 6, in memory). Prints both best-of-N times and their ratio.
//   project_archive_bench [python] [repetitions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "project/archive.h"
#include "project/project.h"

namespace fs = std::filesystem;

namespace {

// The report prints the product of these two, so it follows a change to either.
constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;

void make_tree(const fs::path& root) {
  // The stream is a temporary, so the file is written and closed before find_project_file looks
  // for it.
  std::ofstream(root / "korvane_project.yml")
      << "project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\ninclude_paths:\n  - '**/*.sql'\n";
  for (int d = 0; d < kDirs; ++d) {
    fs::path dir = root / fmt::format("models_{:03}", d);
    fs::create_directories(dir);
    // Files vary in length with f: 40 lines for f = 0, 69 for f = 29, and 45 for f = 35, since 35
    // % 30 is 5.
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::ofstream out(dir / fmt::format("model_{:03}.sql", f));
      // A few KB of SQL-like text, different per file.
      for (int line = 0; line < 40 + (f % 30); ++line) {
        out << fmt::format("select col_{0}, sum(amount_{1}) from table_{2} where id > {3} group by 1;\n", line, f, d,
                           line * 7 + f);
      }
    }
  }
}

// The same set of files, archived by Python's zipfile into memory.
constexpr const char* kPythonScript = R"(
import io, os, sys, time, zipfile
root, reps = sys.argv[1], int(sys.argv[2])
best = None
for _ in range(reps):
    start = time.perf_counter()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as zf:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if not d.startswith(".")]
            for name in filenames:
                if name.startswith("."):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                if name.endswith(".sql") or (os.sep not in rel and name.endswith((".py", ".yml"))):
                    info = zipfile.ZipInfo(rel, date_time=(1980, 1, 1, 0, 0, 0))
                    info.compress_type = zipfile.ZIP_DEFLATED
                    info.external_attr = 0o100644 << 16
                    with open(os.path.join(dirpath, name), "rb") as f:
                        zf.writestr(info, f.read(), compresslevel=6)
    elapsed = time.perf_counter() - start
    best = elapsed if best is None else min(best, elapsed)
print(best, len(buf.getvalue()))
)";

}  // namespace

int main(int argc, char** argv) {
  std::string python = argc > 1 ? argv[1] : "/work/main/.venv/bin/python";
  int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/korvane-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path root = fs::canonical(tmpl);
  make_tree(root);

  // Found once and outside the timed loop, so the lookup does not count.
  auto file = korvane::project::find_project_file(root.string());
  if (!file.ok()) {
    std::cerr << file.error().display() << "\n";
    return 1;
  }
  // Larger than a real run takes, so the first result replaces it.
  double best = 1e9;
  std::size_t size = 0;
  for (int i = 0; i < reps; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto archive = korvane::project::build_archive(*file);
    // The clock stops before the archive is checked or freed, so neither counts.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!archive.ok()) {
      std::cerr << archive.error().display() << "\n";
      return 1;
    }
    size = archive->size();
    best = std::min(best, elapsed);
  }

  // Written into the tree only after the C++ runs are done; its leading dot makes the script's own
  // walk skip it.
  fs::path script = root / ".bench.py";
  std::ofstream(script) << kPythonScript;
  std::string command = fmt::format("'{}' '{}' '{}' {}", python, script.string(), root.string(), reps);
  double py_best = 0;
  std::size_t py_size = 0;
  // The script prints its best time and the archive size. Output that lacks either number sets
  // py_best to 0, which the report takes as not run.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    if (std::fscanf(pipe, "%lf %zu", &py_best, &py_size) != 2) py_best = 0;
    ::pclose(pipe);
  }
  // pclose has waited for the script, so it no longer reads the tree.
  fs::remove_all(root);

  std::cout << fmt::format("files: {} + project file, best of {}\n", kDirs * kFilesPerDir, reps);
  std::cout << fmt::format("build_archive:  {:.3f} s, {} bytes\n", best, size);
  // The C++ figures still stand without Python, so the exit code stays 0; the test also keeps a
  // zero divisor out of the ratio below.
  if (py_best <= 0) {
    std::cout << "python zipfile: not run\n";
    return 0;
  }
  std::cout << fmt::format("python zipfile: {:.3f} s, {} bytes\n", py_best, py_size);
  // Below 1 means build_archive was faster: 0.5 s against 2.0 s prints 0.25.
  std::cout << fmt::format("ratio (ours / python): {:.2f}\n", best / py_best);
  return 0;
}
