/*
 * Checks how preferences are found, repaired, migrated and saved, using real files in a private
 * home. Loading tries four candidate paths in order; a record from an older place is written to
 * the primary path and the old file deleted. Saving writes a temporary file and renames it over
 * the old one, so readers and killed processes meet only whole files. The merging saver lets two
 * windows keep each other's changes. Most expectations compare the file's bytes with the
 * serialized form of a record, and two tests fork a child to act as another process.
 */
#include "apps/korvaine/src/app/preferences/preferences_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/korvaine/src/app/preferences/preferences_store_internal.h"
#include "tests/support/temp_folder.h"

namespace korvaine::app {
namespace {
namespace fs = std::filesystem;

// A private home and configuration home: HOME=<root>/home, XDG_CONFIG_HOME=<root>/config, so
// the four candidates are four different files.
class UserFolders {
 public:
  // Changes the environment of the whole process, so two of these objects must not be alive at the
  // same time.
  UserFolders() {
    fs::create_directories(temp_.path() / "home");
    // The value is copied because the pointer from getenv may no longer hold it after the setenv
    // below.
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", (temp_.path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (temp_.path() / "config").c_str(), 1);
  }
  ~UserFolders() {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::unsetenv("XDG_CONFIG_HOME");
  }
  fs::path primary() const { return temp_.path() / "config/Korvaine/preferences.json"; }
  fs::path legacy() const { return temp_.path() / "home/.config/Korvaine/preferences.json"; }
  fs::path earlier_primary() const { return temp_.path() / "config/Korvaine2D/preferences.json"; }
  fs::path earlier_legacy() const {
    return temp_.path() / "home/.config/Korvaine2D/preferences.json";
  }
  const fs::path& root() const { return temp_.path(); }

  // Counts regular files at any depth. Folders are left out, since the constructor itself creates
  // `home`.
  std::size_t file_count() const {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
      count += entry.is_regular_file() ? 1 : 0;
    }
    return count;
  }

 private:
  test_support::TempFolder temp_;
  // Empty when HOME was not set at all, in which case the destructor removes the variable again.
  std::optional<std::string> saved_home_;
};

// Creates the missing parent folders and replaces an existing file. Binary mode keeps the bytes
// exactly as given.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The exact bytes a saved record must have. A failed serialization is reported and gives an empty
// string.
std::string text_of(const Preferences& preferences) {
  auto text = serialize_preferences(preferences);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// Builds a JSON array of numbered paths: a count of 2 gives ["/f/0", "/f/1"].
std::string recent_files_json(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += (i ? ", \"/f/" : "\"/f/") + std::to_string(i) + "\"";
  return text + "]";
}

TEST(PreferencesStore, candidates_are_the_four_paths_in_order) {
  UserFolders folders;
  EXPECT_EQ(preferences_candidates(),
            (std::vector<fs::path>{folders.primary(), folders.legacy(), folders.earlier_primary(),
                                   folders.earlier_legacy()}));
  ::unsetenv("XDG_CONFIG_HOME");
  // Without XDG_CONFIG_HOME the configuration folder is the one below HOME, so primary and legacy
  // are the same path and each pair shrinks to one entry.
  EXPECT_EQ(preferences_candidates(),
            (std::vector<fs::path>{folders.legacy(), folders.earlier_legacy()}));
}

TEST(PreferencesStore, with_no_file_anywhere_a_fresh_record_is_returned_and_nothing_written) {
  UserFolders folders;
  EXPECT_EQ(load_preferences(), Preferences{});
  EXPECT_EQ(folders.file_count(), 0u);
}

TEST(PreferencesStore, an_earlier_edition_file_is_repaired_migrated_and_deleted) {
  for (bool legacy_place : {false, true}) {
    SCOPED_TRACE(legacy_place);
    // Created anew in each round, so that the file migrated in the first round cannot be found in
    // the second.
    UserFolders folders;
    fs::path old = legacy_place ? folders.earlier_legacy() : folders.earlier_primary();
    write_text(old, R"({"default_material_3d": {"roughness": 7.5, "ior": 0.2,
                          "emission_strength": 25, "iridescence_thickness": 5000},
                        "manual_quality_3d": true, "bloom_3d": true,
                        "recent_files": )" +
                        recent_files_json(14) + "}");

    Preferences loaded = load_preferences();
    // Values out of range are pulled to the nearest limit: 7.5 to 1, 0.2 to 1, 25 to 20 and 5000
    // to 1200.
    EXPECT_EQ(loaded.default_material_3d.roughness, 1.0f);
    EXPECT_EQ(loaded.default_material_3d.ior, 1.0f);
    EXPECT_EQ(loaded.default_material_3d.emission_strength, 20.0f);
    EXPECT_EQ(loaded.default_material_3d.iridescence_thickness, 1200.0f);
    // Of the 14 entries the first ten stay, in their order.
    ASSERT_EQ(loaded.recent_files.size(), 10u);
    EXPECT_EQ(loaded.recent_files.front(), "/f/0");
    EXPECT_EQ(loaded.recent_files.back(), "/f/9");
    // The text has no quality_profile_version, which counts as version 0. The update therefore
    // switches manual quality off and sets version 1.
    EXPECT_FALSE(loaded.manual_quality_3d);
    EXPECT_EQ(loaded.quality_profile_version, 1);
    EXPECT_TRUE(loaded.bloom_3d);

    EXPECT_EQ(read_text(folders.primary()), text_of(loaded));
    EXPECT_FALSE(fs::exists(old));
    // The second load reads the migrated primary file and finds nothing left to repair.
    EXPECT_EQ(load_preferences(), loaded);
  }
}

TEST(PreferencesStore, the_quality_profile_is_updated_only_from_version_zero) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"manual_quality_3d": true})", false},
      {R"({"manual_quality_3d": true, "quality_profile_version": 0})", false},
      {R"({"manual_quality_3d": true, "quality_profile_version": 1})", true},
  };
  // Only the third text, already at version 1, keeps its manual quality setting.
  for (auto [text, manual] : cases) {
    UserFolders folders;
    write_text(folders.primary(), text);
    Preferences loaded = load_preferences();
    EXPECT_EQ(loaded.manual_quality_3d, manual) << text;
    EXPECT_EQ(loaded.quality_profile_version, 1) << text;
    // The update happens in memory alone, so the text on disk stays the same until something
    // saves.
    EXPECT_EQ(read_text(folders.primary()), text) << "a primary file is not rewritten by a load";
  }
}

TEST(PreferencesStore, an_unparsable_primary_yields_to_an_older_file_and_is_kept_aside) {
  UserFolders folders;
  // One value of the wrong type makes the whole file unparsable: the valid exposure of 2.0 is not
  // picked out of it, and the older file's 1.5 is used.
  const std::string broken = R"({"bloom_3d": "yes", "exposure_ev_3d": 2.0})";
  write_text(folders.primary(), broken);
  write_text(folders.earlier_legacy(), R"({"exposure_ev_3d": 1.5})");

  Preferences loaded = load_preferences();
  EXPECT_EQ(loaded.exposure_ev_3d, 1.5f);
  EXPECT_EQ(read_text(folders.primary()), text_of(loaded));
  EXPECT_FALSE(fs::exists(folders.earlier_legacy()));
  // The broken text has to be copied aside before the migrated record takes over the primary path.
  EXPECT_EQ(read_text(folders.primary().string() + ".bad"), broken);
}

TEST(PreferencesStore, the_copy_of_an_unparsable_file_keeps_its_mode) {
  // Two different modes are tried, so a copy made with one fixed mode would fail in one of the
  // rounds.
  for (const fs::perms mode : {fs::perms::owner_read | fs::perms::owner_write,
                               fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read}) {
    UserFolders folders;
    write_text(folders.primary(), "{ not json");
    fs::permissions(folders.primary(), mode);
    load_preferences();
    const fs::path copy = folders.primary().string() + ".bad";
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(fs::status(copy).permissions(), mode);
  }
}

TEST(PreferencesStore, an_unparsable_primary_alone_gives_a_fresh_record_and_the_next_save_wins) {
  UserFolders folders;
  write_text(folders.primary(), R"({"bloom_3d": "yes"})");
  Preferences loaded = load_preferences();
  // Nothing of the unparsable file enters the record, which equals a default-built one.
  EXPECT_EQ(loaded, Preferences{});
  loaded.bloom_3d = true;
  ASSERT_TRUE(persist_preferences(loaded).ok());
  EXPECT_EQ(read_text(folders.primary()), text_of(loaded));
  // The save replaced the primary file but left the copy of the broken text alone.
  EXPECT_EQ(read_text(folders.primary().string() + ".bad"), R"({"bloom_3d": "yes"})");
}

TEST(PreferencesStore, the_primary_file_wins_and_older_files_stay_untouched) {
  UserFolders folders;
  write_text(folders.primary(), R"({"exposure_ev_3d": 3.0})");
  write_text(folders.legacy(), R"({"exposure_ev_3d": 4.0})");
  write_text(folders.earlier_primary(), R"({"exposure_ev_3d": 5.0})");
  // The search ends at the first usable file. Older ones are neither merged nor deleted, since
  // deleting belongs to a migration.
  EXPECT_EQ(load_preferences().exposure_ev_3d, 3.0f);
  EXPECT_TRUE(fs::exists(folders.legacy()));
  EXPECT_TRUE(fs::exists(folders.earlier_primary()));
}

TEST(PreferencesStore, a_failed_migration_leaves_the_older_file_and_still_uses_it) {
  UserFolders folders;
  write_text(folders.earlier_primary(), R"({"exposure_ev_3d": 2.5})");
  // The primary's folder cannot be created: a file stands where it belongs.
  write_text(folders.root() / "config/Korvaine", "not a folder");
  // The record read from the older file is returned even though writing it to the primary path
  // failed. The older file must then stay, as it is the only copy.
  EXPECT_EQ(load_preferences().exposure_ev_3d, 2.5f);
  EXPECT_TRUE(fs::exists(folders.earlier_primary()));
}

TEST(PreferencesStore, saving_creates_the_folder_and_reports_each_failure) {
  UserFolders folders;
  Preferences p;
  p.bloom_3d = true;
  ASSERT_TRUE(persist_preferences(p).ok());
  EXPECT_EQ(read_text(folders.primary()), text_of(p));

  Preferences bad = p;
  // The byte 0xff never occurs in valid UTF-8, so the record cannot be written as JSON text.
  bad.custom_environment_path_3d = fs::path("/hdr/\xff.exr");
  auto failed = persist_preferences(bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "could not serialize preferences: path contains invalid UTF-8 characters");
  // Serialization fails before the file is touched, so the earlier save is still there.
  EXPECT_EQ(read_text(folders.primary()), text_of(p));

  auto no_parent = save_preferences(p, "preferences.json");
  ASSERT_FALSE(no_parent.ok());
  EXPECT_EQ(no_parent.error(), "the settings path has no parent directory");

  // `blocked` is a plain file, so no folder can be created below it.
  write_text(folders.root() / "blocked", "");
  auto no_folder = save_preferences(p, folders.root() / "blocked/sub/preferences.json");
  ASSERT_FALSE(no_folder.ok());
  // rfind with position 0 tests for a prefix. The rest of the message is the system's own text and
  // is not compared.
  EXPECT_EQ(no_folder.error().rfind("could not create the settings directory: ", 0), 0u);
}

// Two windows started from the same file each save only what they changed onto the file as it
// is now: the second save keeps the first's change. The first window is a child process.
TEST(PreferencesStore, two_processes_saving_different_keys_keep_both) {
  UserFolders folders;
  Preferences start;
  start.bloom_3d = false;
  start.white_background_cad = false;
  ASSERT_TRUE(persist_preferences(start).ok());
  // Both windows start from this record, and it is the base against which each finds its own
  // changes.
  const Preferences loaded = load_preferences();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it never returns into the test runner and does not flush
  // output buffers copied from the parent.
  if (child == 0) {
    Preferences mine = loaded;
    mine.bloom_3d = true;
    ::_exit(merging_preferences_saver(loaded)(mine).ok() ? 0 : 1);
  }
  int status = -1;
  // Waiting here fixes the order: the child's save is complete before this window saves.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto save = merging_preferences_saver(loaded);
  Preferences mine = loaded;
  // `mine` still has bloom_3d false, as in the base, so it does not count as a change and the
  // child's true stays in the file.
  mine.white_background_cad = true;
  ASSERT_TRUE(save(mine).ok());
  Preferences expected = loaded;
  expected.bloom_3d = true;
  expected.white_background_cad = true;
  EXPECT_EQ(read_text(folders.primary()), text_of(expected));
  // A later change of this window is merged against what it saved last, not against the start.
  mine.msaa_samples_3d = MsaaSamples3d::x2;
  ASSERT_TRUE(save(mine).ok());
  // bloom_3d is still false in `mine` and true in the file. It stays true, because the value has
  // not changed since this window's last save.
  expected.msaa_samples_3d = MsaaSamples3d::x2;
  EXPECT_EQ(read_text(folders.primary()), text_of(expected));
}

TEST(PreferencesStore, a_merged_save_over_a_missing_or_unparsable_file_writes_the_whole_record) {
  UserFolders folders;
  Preferences mine;
  mine.bloom_3d = true;
  // The cast gives both list elements the type const char*; a bare nullptr beside a string literal
  // would leave the list's type undeducible.
  for (const char* content : {static_cast<const char*>(nullptr), "{ not json"}) {
    SCOPED_TRACE(content ? content : "missing");
    fs::remove(folders.primary());
    if (content) write_text(folders.primary(), content);
    // With no readable record to merge onto, the file gets all of `mine`, not just the fields that
    // differ from the base.
    ASSERT_TRUE(merge_preferences_into(mine, Preferences{}, folders.primary()).ok());
    EXPECT_EQ(read_text(folders.primary()), text_of(mine));
  }
}

TEST(PreferencesStore, a_failure_before_the_rename_leaves_the_old_file_whole) {
  UserFolders folders;
  Preferences old_record;
  old_record.exposure_ev_3d = 1.0f;
  ASSERT_TRUE(persist_preferences(old_record).ok());
  Preferences next = old_record;
  next.exposure_ev_3d = 2.0f;

  // The disk fills up after the temporary file was written.
  auto failed = preferences_internal::save_preferences_with(
      next, folders.primary(), [](const fs::path&) -> base::Result<void> {
        // The callback stands between writing the temporary file and the rename, so an error from
        // it ends the save with the old file still in place.
        return base::make_error("No space left on device");
      });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("could not save preferences: ", 0), 0u);
  EXPECT_NE(failed.error().find("No space left on device"), std::string::npos);
  EXPECT_EQ(read_text(folders.primary()), text_of(old_record));
  // Only preferences.json is left in the folder: the temporary file is removed after a reported
  // failure.
  EXPECT_EQ(std::distance(fs::directory_iterator(folders.primary().parent_path()), {}), 1);

  // The process is killed between writing the temporary file and the rename.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    [[maybe_unused]] auto never = preferences_internal::save_preferences_with(
        next, folders.primary(), [&](const fs::path& temp) -> base::Result<void> {
          // The child kills itself only if the temporary file already holds the complete new
          // record. Exit code 3 would mean that it did not, and 4 that the callback was never
          // called, so death by SIGKILL confirms both.
          if (read_text(temp) == text_of(next)) ::kill(::getpid(), SIGKILL);
          ::_exit(3);
        });
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(read_text(folders.primary()), text_of(old_record));
  EXPECT_EQ(load_preferences(), old_record);
}

TEST(PreferencesStore, loads_on_another_thread_never_meet_a_partial_file) {
  UserFolders folders;
  Preferences a;
  a.step_cache_limit_gib = 5;
  // Ten paths of 2000 characters make the file about 20 kB long, which gives a reader more chance
  // to meet a half-written one.
  a.recent_files.assign(10, fs::path(std::string(2000, 'a')));
  Preferences b = a;
  b.step_cache_limit_gib = 7;
  ASSERT_TRUE(persist_preferences(a).ok());

  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto limit = load_preferences().step_cache_limit_gib;
      // `a` has 5 and `b` has 7, so another limit means that the reader got neither of the saved
      // records.
      if (limit != 5u && limit != 7u) ++bad_reads;
    }
  });
  // Even rounds save `b` and odd rounds `a`, so the file's content changes with every save.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(persist_preferences(i % 2 ? a : b).ok());
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
}

TEST(PreferencesStore, recent_files_move_to_the_front_and_keep_ten) {
  using List = std::vector<fs::path>;
  // `changed` is the expected return value: whether the list differs after the call.
  struct Case {
    List before;
    fs::path path;
    bool changed;
    List after;
  };
  List ten;
  for (int i = 0; i < 10; ++i) ten.push_back("/f/" + std::to_string(i));
  List eleven_after = {"/new"};
  // The new path takes the first place and pushes out the last, /f/9, so the list stays at ten.
  eleven_after.insert(eleven_after.end(), ten.begin(), ten.end() - 1);
  // A path already in front changes nothing, and "//a" compares equal to "/a". One found further
  // back moves to the front and its duplicates go: a, c, b, c becomes c, a, b. A path that is not
  // valid UTF-8 is refused, since it could not be saved.
  const Case cases[] = {
      {{}, "/a", true, {"/a"}},
      {{"/a", "/b"}, "/a", false, {"/a", "/b"}},
      {{"/a", "/b"}, "//a", false, {"/a", "/b"}},
      {{"/a", "/b", "/c"}, "/c", true, {"/c", "/a", "/b"}},
      {{"/a", "/c", "/b", "/c"}, "/c", true, {"/c", "/a", "/b"}},
      {ten, "/new", true, eleven_after},
      {{"/a"}, "/bad\xff.obj", false, {"/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    List list = c.before;
    EXPECT_EQ(add_recent_file(list, c.path), c.changed);
    EXPECT_EQ(list, c.after);
  }
}

}  // namespace
}  // namespace korvaine::app
