/*
 * Builds small project trees on disk, packs them with build_archive and compares the entry names,
 * or the error text, with what the tree should give. The Archive fixture ties the steps together:
 * a test writes its files below root_, project() adds the project file, and archive() finds that
 * file and builds from it. HOME points into the same tree, so a case can also supply the user's
 * git settings. Entry names are read through libzip, while the round trip test uses the project's
 * own read_zip.
 */
#include "project/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "project/project.h"
#include "project/temp_tree.h"
#include "project/zip_reader.h"

namespace korvane::project {
namespace {

// Ends at the top level of the YAML with a newline, so project() can append an include_paths key
// directly.
constexpr const char* kProjectYaml = "project:\n  id: 0b9c5f1e-3a4d-4e2f-9a8b-7c6d5e4f3a2b\n";

// Lists the names through libzip, independently of read_zip. The set drops order and repeats, so a
// comparison with it tells nothing about either. A failed open is reported and gives an empty set.
std::set<std::string> entry_names(const std::vector<unsigned char>& archive) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves the buffer with the caller, so archive has to outlive zip.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  // ZIP_CHECKCONS makes the open fail when the headers disagree with each other. A successful open
  // takes over source, and zip_close later releases it.
  zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  std::set<std::string> names;
  // An ASSERT macro returns without a value and would not compile in this function, hence EXPECT
  // followed by an explicit return.
  EXPECT_NE(zip, nullptr) << zip_error_strerror(&error);
  if (zip == nullptr) {
    // After a failed open the source still belongs to this function.
    if (source) zip_source_free(source);
    return names;
  }
  // The name pointers belong to zip, so they are copied into strings before it is closed.
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) names.insert(zip_get_name(zip, i, 0));
  zip_close(zip);
  zip_error_fini(&error);
  return names;
}

// Project trees live in root_/p, so that root_ serves as their parent.
class Archive : public korvane::testing::TempTreeTest {
 protected:
  // The base class goes first because the new HOME is derived from root_. The old values are saved
  // before anything is changed.
  void SetUp() override {
    TempTreeTest::SetUp();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      // Copied into a string at once, because the setenv below may invalidate the pointer from
      // getenv. A variable that was not set is kept as nullopt, apart from one that was set to
      // empty text.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The user's own git configuration must not leak into the walk.
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // Restores the environment for later tests in the same process; a variable that was unset before
  // is unset again rather than set to "".
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    TempTreeTest::TearDown();
  }

  // Writes p/korvane_project.yml. Single quotes keep stars, brackets and backslashes literal in
  // YAML, but a path holding a single quote itself would need it doubled. An empty list leaves the
  // include_paths key out altogether.
  void project(const std::vector<std::string>& include_paths) {
    std::string yaml = kProjectYaml;
    if (!include_paths.empty()) {
      yaml += "include_paths:\n";
      for (const auto& p : include_paths) yaml += "  - '" + p + "'\n";
    }
    write("p/korvane_project.yml", yaml);
  }

  // Runs both stages as a caller would. An error from finding the project file is passed on
  // unchanged, so an expected error text may stem from either stage.
  Result<std::vector<unsigned char>, ProjectError> archive() {
    auto file = find_project_file((root_ / "p").string());
    if (!file.ok()) return err(file.error());
    return build_archive(*file);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The paths in files start at root_, not at the project: "p/.ignore" lies in the project,
// ".ignore" in its parent, and "home/..." in the user's home.
struct TreeCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // below root_
  std::vector<std::string> include_paths;
  std::set<std::string> entries;
};

// Runs one base tree through many sets of ignore rules and include paths, stating the expected
// entries as a difference from the plain result.
TEST_F(Archive, TakesTheFixedPatternsAndIncludePathsHonouringIgnoreFiles) {
  // Besides the files to be taken, this holds ones that must stay out: a.py and x.sql lie below
  // the top level, README.md fits no pattern, and .hidden.py and .venv are hidden.
  const std::vector<std::pair<const char*, const char*>> base = {
      {"p/main.py", "print(1)\n"}, {"p/models/a.py", "a"},       {"p/q.sql", "select 1"},
      {"p/requirements.txt", "x"}, {"p/README.md", "# readme"},  {"p/models/x.sql", "select 2"},
      {"p/.hidden.py", "h"},       {"p/.venv/lib/site.py", "v"},
  };
  auto with = [&](std::vector<std::pair<const char*, const char*>> extra) {
    extra.insert(extra.end(), base.begin(), base.end());
    return extra;
  };
  // korvane_project.yml is missing from base because project() writes it for each case.
  const std::set<std::string> top = {"main.py", "q.sql", "requirements.txt", "korvane_project.yml"};
  auto plus = [](std::set<std::string> s, std::initializer_list<const char*> more) {
    s.insert(more.begin(), more.end());
    return s;
  };
  auto minus = [](std::set<std::string> s, std::initializer_list<const char*> less) {
    for (const char* x : less) s.erase(x);
    return s;
  };
  // An .ignore file counts anywhere, a .gitignore only inside a git or jj repository: without
  // p/.git, a .gitignore naming q.sql leaves it in. A .gitignore above the repository root has no
  // effect, while an .ignore there does. Later rules override earlier ones: "*.sql" then
  // "!models/x.sql" drops q.sql and keeps models/x.sql. An include path does not bring back files
  // under an ignored directory. In the last case "*" hides the project file too, so nothing is
  // left.
  const TreeCase cases[] = {
      {"fixed patterns, top level only", with({}), {}, top},
      {"include path with a star", with({{"p/models/deep/y.sql", "y"}}), {"models/*.sql"}, plus(top, {"models/x.sql"})},
      {"include path with backslash and ./", with({}), {"./models\\x.sql"}, plus(top, {"models/x.sql"})},
      {"recursive include path",
       with({{"p/models/deep/y.sql", "y"}}),
       {"**/*.sql"},
       plus(top, {"models/x.sql", "models/deep/y.sql"})},
      {".ignore outside a repository", with({{"p/.ignore", "q.sql\n"}}), {}, minus(top, {"q.sql"})},
      {".gitignore outside a repository", with({{"p/.gitignore", "q.sql\n"}}), {}, top},
      {".gitignore inside a git repository",
       with({{"p/.git/HEAD", ""}, {"p/.gitignore", "q.sql\n"}}),
       {},
       minus(top, {"q.sql"})},
      {".gitignore inside a jj repository",
       with({{"p/.jj/repo", ""}, {"p/.gitignore", "main.py\n"}}),
       {},
       minus(top, {"main.py"})},
      {"parent .gitignore in the repository",
       with({{".git/HEAD", ""}, {".gitignore", "p/main.py\n"}}),
       {},
       minus(top, {"main.py"})},
      {"parent .gitignore above the repository", with({{"p/.git/HEAD", ""}, {".gitignore", "*.sql\n"}}), {}, top},
      {"parent .ignore outside a repository",
       with({{".ignore", "requirements.txt\n"}}),
       {},
       minus(top, {"requirements.txt"})},
      {"repository exclude file", with({{"p/.git/info/exclude", "*.txt\n"}}), {}, minus(top, {"requirements.txt"})},
      {"global git ignore",
       with({{"p/.git/HEAD", ""}, {"home/.config/git/ignore", "main.py\n"}}),
       {},
       minus(top, {"main.py"})},
      {"core.excludesFile",
       with({{"p/.git/HEAD", ""}, {"home/.gitconfig", "[core]\n\texcludesFile = ~/ign\n"}, {"home/ign", "q.sql\n"}}),
       {},
       minus(top, {"q.sql"})},
      {"negated rule",
       with({{"p/.ignore", "*.sql\n!models/x.sql\n"}}),
       {"models/*.sql"},
       plus(minus(top, {"q.sql"}), {"models/x.sql"})},
      {".ignore over .gitignore",
       with({{"p/.git/HEAD", ""}, {"p/.gitignore", "*.py\n"}, {"p/.ignore", "!main.py\n"}}),
       {},
       top},
      {"ignored directory is not entered", with({{"p/.ignore", "models/\n"}}), {"models/*.sql"}, top},
      {"directory-only rule spares files", with({{"p/.ignore", "q.sql/\n"}}), {}, top},
      {"deeper .ignore", with({{"p/models/.ignore", "x.sql\n"}}), {"models/*.sql"}, top},
      {"anchored rule",
       with({{"p/models/q.sql", "z"}, {"p/.ignore", "/q.sql\n"}}),
       {"models/*.sql"},
       plus(minus(top, {"q.sql"}), {"models/x.sql", "models/q.sql"})},
      {"ignored project file and nothing else", {{"p/.ignore", "*\n"}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case first; a leftover .git or ignore file would change which rules
    // apply.
    reset();
    for (const auto& [path, content] : c.files) write(path, content);
    project(c.include_paths);
    auto got = archive();
    // Stops the whole loop on failure, since *got below needs a value. A wrong set of names lets
    // the remaining cases run.
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(entry_names(*got), c.entries);
  }
}

TEST_F(Archive, RefusesIncludePathsThatAreNoRelativeSqlPatterns) {
  struct {
    std::string include;
    std::string error;
  } cases[] = {
      {"models", "glob pattern not allowed: models"},
      {"", "glob pattern not allowed: "},
      {"sql", "glob pattern not allowed: sql"},
      {"../other/x.sql", "glob pattern not allowed: ../other/x.sql"},
      {"a/../../x.sql", "glob pattern not allowed: a/../../x.sql"},
      {"..\\x.sql", "glob pattern not allowed: ..\\x.sql"},
      {"/abs/x.sql", "glob pattern not allowed: /abs/x.sql is an absolute path"},
      {"/abs/x.py", "glob pattern not allowed: /abs/x.py"},
      {"models/[x.sql", "invalid glob pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.include);
    reset();
    project({c.include});
    auto got = archive();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), c.error);
  }
  // The first bad one is reported.
  reset();
  // "a.sql" is fine and "/c.sql" would add the absolute path wording, so the message shows which
  // entry ended the check.
  project({"a.sql", "b", "/c.sql"});
  auto got = archive();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "glob pattern not allowed: b");
}

// Backslashes become slashes and a single leading "./" is removed, so "././x.sql" keeps its second
// one. "..b" is an ordinary name: only a component that is exactly ".." climbs.
TEST(CheckRelativePath, NormalisesAcceptedPaths) {
  EXPECT_EQ(*check_relative_path("./models\\x.sql"), "models/x.sql");
  EXPECT_EQ(*check_relative_path("././x.sql"), "./x.sql");
  EXPECT_EQ(*check_relative_path("a/..b/x.sql"), "a/..b/x.sql");
}

// Goes through links in three stages on one tree: harmless ones, one to a file outside the
// project, and one whose target does not exist.
TEST_F(Archive, FollowsLinksInsideTheProjectAndRefusesLinksOut) {
  write("outside/secret.py", "s");
  mkdir("outside/dir");
  write("p/real.py", "r");
  project({});
  link("p/a.py", "real.py");
  link("p/b.py", (root_ / "p/real.py").string());
  // Leads out of the project, yet does no harm: "d" fits none of the patterns and the walk does
  // not go through it.
  link("p/d", (root_ / "outside/dir").string());
  auto got = archive();
  ASSERT_TRUE(got.ok()) << got.error().display();
  // a.py and b.py fit "*.py" but add no entries under their own names; the file they lead to
  // appears once, as real.py.
  EXPECT_EQ(entry_names(*got), (std::set<std::string>{"real.py", "korvane_project.yml"}));

  // A link that does fit a pattern and ends outside fails the whole build instead of being left
  // out.
  link("p/link.py", (root_ / "outside/secret.py").string());
  got = archive();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "symlink not allowed: " + (root_ / "p/link.py").string() + " points to " +
                                       (root_ / "outside/secret.py").string());

  // Must go before the next stage, or its refusal could hide the error for the dangling link.
  std::filesystem::remove(root_ / "p/link.py");
  link("p/dangling.py", "nowhere.py");
  got = archive();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "failed to read project file");
}

// The failing part is the .ignore entry, not the include path, which is valid and has a matching
// file. The build stops rather than carrying on without the rules.
TEST_F(Archive, AnUnreadableDirectoryIsAWalkerError) {
  write("p/models/x.sql", "x");
  project({"models/*.sql"});
  write("p/.ignore/x", "");  // an ignore "file" that is a directory cannot be used
  auto got = archive();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "failed to resolve include paths");
}

// Fills in ProjectFile by hand to bypass find_project_file, which would not return such paths.
TEST_F(Archive, NeedsAProjectFilePathWithAParent) {
  ProjectFile file;
  for (const char* path : {"", "/"}) {
    file.file_path = path;
    auto got = build_archive(file);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "failed to read project file");
  }
  // Has a parent in its text, but that directory does not exist; the result is again the read
  // error, not the one for a failed walk.
  file.file_path = (root_ / "missing/korvane_project.yml").string();
  auto got = build_archive(file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().display(), "failed to read project file");
}

TEST_F(Archive, WithoutEntriesIsStillAnArchive) {
  write("p/.ignore", "*\n");
  project({});
  auto got = archive();
  ASSERT_TRUE(got.ok()) << got.error().display();
  // 22 bytes is the length of a zip end of central directory record without a comment, which is
  // all that an empty archive consists of.
  EXPECT_EQ(got->size(), 22u);
  EXPECT_TRUE(entry_names(*got).empty());
}

// Checks contents as well as names, with non-ASCII text and a file large enough to be compressed,
// then damages the archive.
TEST_F(Archive, ReadsBackWhatItWrites) {
  write("p/main.py", "print('\xc3\xa9')\n");
  write("p/models/x.sql", std::string(100000, 'x'));  // deflated, not stored
  project({"models/*.sql"});
  auto got = archive();
  ASSERT_TRUE(got.ok()) << got.error().display();
  // With ~0ull in the first and last fields the bound does not get in the way of the 100000 equal
  // bytes, which deflate to a tiny fraction of their size.
  constexpr InflateBound kAny{~0ull, 1, ~0ull};
  auto entries = read_zip(std::string_view(reinterpret_cast<const char*>(got->data()), got->size()), kAny);
  ASSERT_TRUE(entries.ok());
  std::map<std::string, std::string> files;
  for (auto& e : *entries) files.emplace(e.name, e.content);
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"main.py", "print('\xc3\xa9')\n"},
                       {"models/x.sql", std::string(100000, 'x')},
                       {"korvane_project.yml", kProjectYaml + std::string("include_paths:\n  - 'models/*.sql'\n")}}));

  // A damaged archive reads as nothing rather than as fewer files.
  std::string damaged(reinterpret_cast<const char*>(got->data()), got->size());
  // Reads a little-endian 16-bit number. The casts keep a byte of 0x80 or more from being
  // sign-extended into the upper bits.
  auto u16 = [&](std::size_t at) {
    return static_cast<unsigned char>(damaged[at]) | static_cast<unsigned char>(damaged[at + 1]) << 8;
  };
  // A local file header has 30 fixed bytes, with the name length at 26 and the extra field length
  // at 28. For a 7-byte name and no extra field the data starts at 30 + 7 + 0 = 37. The headers
  // stay intact, so only a check of the data itself can notice the change.
  damaged[30 + u16(26) + u16(28)] ^= 0x55;  // the first byte of the first file's data
  EXPECT_FALSE(read_zip(damaged, kAny).ok());
  EXPECT_FALSE(read_zip("not a zip", kAny).ok());
}

}  // namespace
}  // namespace korvane::project

namespace korvane::project {
namespace {

// The user's git files are settings: one that is a FIFO (which would wait
// for a writer), a device (which would be read without end), a directory or
// larger than 4 MiB is refused at once, as an unreadable one is: a
// ~/.gitconfig is then not read (the default ignore file is), and the
// ignore file it names fails the walk.
TEST_F(Archive, GitSettingsFilesThatAreNotSmallRegularFilesAreRefusedAtOnce) {
  namespace fs = std::filesystem;
  enum class Odd { Fifo, Zero, Directory, Huge };
  // Creates the chosen kind of file at path. A failed ASSERT in here leaves only the lambda, not
  // the test.
  auto make = [&](const fs::path& path, Odd odd) {
    fs::create_directories(path.parent_path());
    switch (odd) {
      case Odd::Fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Odd::Zero: fs::create_symlink("/dev/zero", path); break;
      case Odd::Directory: fs::create_directories(path); break;
      case Odd::Huge: {
        std::FILE* f = std::fopen(path.c_str(), "we");
        ASSERT_NE(f, nullptr);
        // The text is a working setting, so if any of this file were honoured, ~/ign would drop
        // q.sql and the expected names would not match.
        std::fputs("[core]\n\texcludesFile = ~/ign\n", f);
        std::fclose(f);
        // Extends the file to 5 MiB, above the 4 MiB limit, by padding it with zero bytes.
        fs::resize_file(path, 5u << 20);
        break;
      }
    }
  };
  for (Odd odd : {Odd::Fifo, Odd::Zero, Odd::Directory, Odd::Huge}) {
    // A scoped enum has no stream output, so failures show its number, from 0 for Fifo to 3 for
    // Huge.
    const auto label = static_cast<int>(odd);
    fs::remove_all(root_);
    fs::create_directories(root_);
    write("p/.git/HEAD", "");
    write("p/main.py", "print(1)\n");
    write("p/q.sql", "select 1");
    // The two ignore files name different sources, so the entries reveal which one was used:
    // main.py vanishes through the default file, q.sql through ~/ign.
    write("home/.config/git/ignore", "main.py\n");
    write("home/ign", "q.sql\n");
    project({});
    make(root_ / "home/.gitconfig", odd);
    auto got = archive();
    ASSERT_TRUE(got.ok()) << label << ": " << got.error().display();
    EXPECT_EQ(entry_names(*got), (std::set<std::string>{"q.sql", "korvane_project.yml"})) << label;

    // Second half: the configuration is now an ordinary file and the ignore file it names is the
    // odd one. A plain remove is enough even for Directory, which make() leaves empty.
    fs::remove(root_ / "home/.gitconfig");
    write("home/.gitconfig", "[core]\n\texcludesFile = ~/odd\n");
    make(root_ / "home/odd", odd);
    got = archive();
    ASSERT_FALSE(got.ok()) << label;
    EXPECT_EQ(got.error().display(), "failed to resolve include paths") << label;
  }
}

}  // namespace
}  // namespace korvane::project
