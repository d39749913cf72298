/*
 * Tests the store that maps each folder to the context chosen for it. The store keeps the map in
 * memory and, when it has a file, writes it as sorted JSON. A file that fails to parse leaves the
 * store empty until the next choice, which saves the damaged bytes as `.bad`. Each
 * `remember_choice` merges into what the file holds at that moment under `state.lock`, so separate
 * stores and processes lose nothing. The tests also cover `folder_key`, which canonicalizes paths,
 * and the helpers that read context lists from service responses and write a choice as JSON.
 */
#include "tessary/store/context_choices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "tests/support/forked.h"
#include "tests/support/temp_dir.h"

namespace nv::tessary {
namespace {

using nv::test::read_text;
using nv::test::TempDir;
using nv::test::write_text;

// Keys come out sorted by bytes, so "/a\\x" sorts before "/b", and "/b" before the key with the
// non-ASCII bytes. Backslashes and quotes are escaped, an absent name is left out, and no line
// break follows the closing brace.
TEST(ContextChoicesFile, RendersKeysInByteOrderWithoutFinalLineBreak) {
  ChoiceMap choices;
  choices["/b"] = Chosen{"ctx-2", std::nullopt};
  choices["/a\\x"] = Chosen{"ctx-1", "Shop \"main\""};
  choices["/\xc3\xa9"] = Chosen{"ctx-3", std::nullopt};
  EXPECT_EQ(render_context_choices(choices),
            "{\n"
            "  \"/a\\\\x\": {\n"
            "    \"id\": \"ctx-1\",\n"
            "    \"name\": \"Shop \\\"main\\\"\"\n"
            "  },\n"
            "  \"/b\": {\n"
            "    \"id\": \"ctx-2\"\n"
            "  },\n"
            "  \"/\xc3\xa9\": {\n"
            "    \"id\": \"ctx-3\"\n"
            "  }\n"
            "}");
  // An empty map renders as `{}` on one line.
  EXPECT_EQ(render_context_choices({}), "{}");
}

// Whitespace around the object, including CR, LF and tab, is allowed. A null name counts as no
// name and unknown members are ignored. A folder key given twice keeps its last value, so "/x"
// ends with ID "4".
TEST(ContextChoicesFile, ReadsWhatTheRulesAllow) {
  auto parsed = parse_context_choices(
      " {\"/x\": {\"id\": \"1\", \"name\": null, \"extra\": [1]},"
      "  \"/y\": {\"id\": \"2\"},"
      "  \"/z\": {\"id\": \"3\", \"name\": \"n\"},"
      "  \"/x\": {\"id\": \"4\"}}\r\n\t");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ChoiceMap expected{{"/x", {"4", std::nullopt}}, {"/y", {"2", std::nullopt}}, {"/z", {"3", "n"}}};
  EXPECT_EQ(*parsed, expected);
}

// Refused in turn: a root that is not an object, a missing ID, an ID or name of the wrong type, a
// member repeated inside one entry, an entry that is not an object, text after the object, and
// bytes before the opening brace.
TEST(ContextChoicesFile, RefusesInvalidFiles) {
  for (const char* text : {
           "[]",
           "{\"/x\": {\"name\": \"n\"}}",
           "{\"/x\": {\"id\": 5}}",
           "{\"/x\": {\"id\": \"1\", \"name\": 3}}",
           "{\"/x\": {\"id\": \"1\", \"id\": \"2\"}}",
           "{\"/x\": {\"id\": \"1\", \"name\": \"a\", \"name\": null}}",
           "{\"/x\": \"1\"}",
           "{\"/x\": {\"id\": \"1\"}} x",
           "\xef\xbb\xbf{}",
       }) {
    EXPECT_FALSE(parse_context_choices(text).ok()) << text;
  }
}

// One entry with a numeric ID makes the whole file unreadable, so even the valid entry is not
// loaded.
TEST(ContextChoicesStore, OneBadValueEmptiesTheStoreUntilTheNextChoiceRewritesIt) {
  TempDir dir;
  auto file = dir / "contexts.json";
  write_text(file, "{\"/good\": {\"id\": \"1\"}, \"/bad\": {\"id\": 2}}");
  auto store = load_context_choices_from(file);
  EXPECT_EQ(store->chosen_context("/good"), std::nullopt);
  // The damaged file is left alone until a choice is made.
  EXPECT_EQ(read_text(file), "{\"/good\": {\"id\": \"1\"}, \"/bad\": {\"id\": 2}}");
  // The first choice writes a file holding only that choice, since the damaged contents were never
  // loaded.
  ASSERT_TRUE(store->remember_choice(dir.path(), Chosen{"c", std::nullopt}).ok());
  // Keys in the file are `folder_key` of the path, not the path as given.
  std::string key = folder_key(dir.path());
  EXPECT_EQ(read_text(file), "{\n  \"" + key + "\": {\n    \"id\": \"c\"\n  }\n}");
  // The replaced bytes are kept beside it, not lost without a trace.
  EXPECT_EQ(read_text(dir / "contexts.json.bad"),
            "{\"/good\": {\"id\": \"1\"}, \"/bad\": {\"id\": 2}}");
}

// Both stores load an empty state, yet each write merges into the file's current contents. So
// "/one" is updated in place and "/two" from the other store survives.
TEST(ContextChoicesStore, EachChoiceGoesIntoWhatTheFileHoldsNow) {
  TempDir dir;
  auto file = dir / "contexts.json";
  // Two servers on one state folder, each started before the other chose.
  auto first = load_context_choices_from(file);
  auto second = load_context_choices_from(file);
  ASSERT_TRUE(first->remember_choice("/one", Chosen{"a", std::nullopt}).ok());
  ASSERT_TRUE(second->remember_choice("/two", Chosen{"b", "B"}).ok());
  ASSERT_TRUE(first->remember_choice("/one", Chosen{"c", std::nullopt}).ok());
  auto stored = parse_context_choices(read_text(file));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, (ChoiceMap{{"/one", {"c", std::nullopt}}, {"/two", {"b", "B"}}}));
  // What each holds in memory is its own: the file is read only at start.
  EXPECT_EQ(first->chosen_context("/two"), std::nullopt);
  EXPECT_EQ(load_context_choices_from(file)->chosen_context("/two"), (Chosen{"b", "B"}));
  // The file always parsed, so nothing was set aside as damaged.
  EXPECT_FALSE(std::filesystem::exists(dir / "contexts.json.bad"));
}

// Three forked processes each write 150 different folders while the parent keeps reading the file.
TEST(ContextChoicesStore, ProcessesChoosingAtOnceLoseNothingAndTheFileStaysReadable) {
  TempDir dir;
  auto file = dir / "state" / "contexts.json";
  constexpr int kProcesses = 3, kChoices = 150;
  auto children = test::start_forked(kProcesses, [&](int p) {
    auto store = load_context_choices_from(file);
    for (int i = 0; i < kChoices; ++i) {
      std::string folder = "/p" + std::to_string(p) + "/f" + std::to_string(i);
      if (!store->remember_choice(folder, Chosen{folder, std::nullopt}).ok()) return false;
    }
    return true;
  });
  ASSERT_EQ(children.pids.size(), static_cast<size_t>(kProcesses));
  // Whenever it is looked at while they write, the file holds whole choices.
  int failed = 0;
  size_t last = 0;
  while (!test::poll_forked(children, failed)) {
    std::string text = read_text(file);
    // An empty read is skipped rather than parsed as a broken file.
    if (text.empty()) continue;
    auto seen = parse_context_choices(text);
    EXPECT_TRUE(seen.ok()) << text;
    if (!seen.ok()) continue;
    EXPECT_GE(seen->size(), last);  // it never loses what it held
    last = seen->size();
  }
  EXPECT_EQ(failed, 0);
  auto stored = parse_context_choices(read_text(file));
  ASSERT_TRUE(stored.ok());
  // 3 × 150 = 450 entries, each with the ID equal to its own folder, so no write overwrote another
  // process's choice.
  EXPECT_EQ(stored->size(), static_cast<size_t>(kProcesses * kChoices));
  for (const auto& [folder, chosen] : *stored) EXPECT_EQ(chosen.id, folder);
  EXPECT_FALSE(std::filesystem::exists(dir / "state" / "contexts.json.bad"));
}

// The nested state folder is created on the first write, and a choice can be stored for a folder
// that does not exist.
TEST(ContextChoicesStore, ChoicesPersistAndReloadWithoutNullNames) {
  TempDir dir;
  auto state = dir / "state" / "nested";
  auto file = state / "contexts.json";
  std::filesystem::create_directories(dir / "repo");
  {
    auto store = load_context_choices_from(file);
    ASSERT_TRUE(store->remember_choice(dir / "repo", Chosen{"p1", "Repo"}).ok());
    ASSERT_TRUE(store->remember_choice(dir / "missing", Chosen{"p2", std::nullopt}).ok());
    EXPECT_EQ(store->chosen_context(dir / "repo"), (Chosen{"p1", "Repo"}));
  }
  // The file is replaced through a sibling that does not stay behind.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(state)) {
    names.insert(entry.path().filename().string());
  }
  // Only the file and `state.lock` remain: the sibling used for the replacement is gone.
  EXPECT_EQ(names, (std::set<std::string>{"contexts.json", "state.lock"}));
  auto reloaded = load_context_choices_from(file);
  EXPECT_EQ(reloaded->chosen_context(dir / "repo"), (Chosen{"p1", "Repo"}));
  EXPECT_EQ(reloaded->chosen_context(dir / "missing"), (Chosen{"p2", std::nullopt}));
  // An absent name is left out of the file rather than written as `null`.
  EXPECT_EQ(read_text(file).find("null"), std::string::npos);
}

// Without a file path the store only keeps choices in memory. The free functions `remember_choice`
// and `chosen_context` work on it, and nothing is written into the folder.
TEST(ContextChoicesStore, WithoutStateFolderChoicesLiveInMemory) {
  TempDir dir;
  auto store = load_context_choices_from(std::nullopt);
  EXPECT_TRUE(remember_choice(*store, dir.path(), Chosen{"x", std::nullopt}).ok());
  EXPECT_EQ(chosen_context(*store, dir.path()), (Chosen{"x", std::nullopt}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A regular file sits where the state folder belongs, so the write fails with the system's error
// text, but the choice is still kept in memory.
TEST(ContextChoicesStore, AFailedWriteKeepsTheChoiceInMemory) {
  TempDir dir;
  write_text(dir / "blocker", "a file where the state folder should be");
  auto store = load_context_choices_from(dir / "blocker" / "contexts.json");
  auto status = store->remember_choice(dir.path(), Chosen{"kept", std::nullopt});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "could not remember the choice: Not a directory");
  EXPECT_EQ(store->chosen_context(dir.path()), (Chosen{"kept", std::nullopt}));
}

// Two pointers to one store see each other's choices, since they share one map.
TEST(ContextChoicesStore, SharedStoreSeesChoicesOfEitherHolder) {
  TempDir dir;
  auto store = load_context_choices_from(dir / "contexts.json");
  std::shared_ptr<ContextChoices> platform = store, tessary = store;
  ASSERT_TRUE(platform->remember_choice(dir.path(), Chosen{"a", std::nullopt}).ok());
  EXPECT_EQ(tessary->chosen_context(dir.path())->id, "a");
}

// A folder that exists, given through a symlink, `..` or a path relative to the working directory,
// becomes its canonical path. A missing folder keeps the path as given, and an empty path stays
// empty.
TEST(FolderKey, CanonicalWhenTheFolderExistsElseAsGiven) {
  TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::string canonical = std::filesystem::canonical(dir / "real").string();
  EXPECT_EQ(folder_key(dir / "link"), canonical);
  EXPECT_EQ(folder_key(dir / "real" / ".." / "real"), canonical);

  auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(folder_key("real"), canonical);
  EXPECT_EQ(folder_key("does/not/exist"), "does/not/exist");
  // Restores the working directory so later tests are not affected.
  std::filesystem::current_path(old_cwd);

  EXPECT_EQ(folder_key(""), "");
  // Each of the two invalid bytes in the missing path comes back as the same three-byte sequence.
  EXPECT_EQ(folder_key("/no/such/\xff\xfe"), "/no/such/\xef\xbf\xbd\xef\xbf\xbd");
}

// The list may be the response itself or sit under `contexts`. An entry needs a string ID: a
// non-string `contextId` drops it even with an `id` beside it, `projectId` wins over `id`, and an
// empty string still counts. A non-string name is left out.
TEST(ContextsFromResponse, PicksTheListAndItsUsableEntries) {
  Json list = Json::parse(R"([
    {"contextId": "c1", "name": "One"},
    {"contextId": 7, "id": "x"},
    {"projectId": "p", "name": 3},
    {"name": "n"},
    "text",
    {"id": "", "name": "empty id"},
    {"id": "i", "projectId": "ignored"}
  ])");
  std::vector<ContextEntry> expected{
      {"c1", "One"}, {"p", std::nullopt}, {"", "empty id"}, {"ignored", std::nullopt}};
  EXPECT_EQ(contexts_from_response(list), expected);
  EXPECT_EQ(contexts_from_response(Json{{"total", 3}, {"contexts", list}}), expected);
  // An object whose `contexts` list is empty yields the entries of its `tags` list.
  EXPECT_EQ(contexts_from_response(Json::parse(R"({"tags": [{"id": "t"}], "contexts": []})")),
            (std::vector<ContextEntry>{{"t", std::nullopt}}));
  EXPECT_TRUE(contexts_from_response(Json()).empty());
  EXPECT_TRUE(contexts_from_response(Json("text")).empty());
  EXPECT_TRUE(contexts_from_response(Json{{"a", 1}}).empty());
}

// The compact JSON leaves out a missing name and keeps `id` before `name`.
TEST(ChosenToJson, LeavesOutAMissingName) {
  EXPECT_EQ(to_compact(chosen_to_json(Chosen{"i", std::nullopt})), R"({"id":"i"})");
  EXPECT_EQ(to_compact(chosen_to_json(Chosen{"i", "n"})), R"({"id":"i","name":"n"})");
}

}  // namespace
}  // namespace nv::tessary
