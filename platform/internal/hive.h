// One registry hive in memory, and its text form on disk.
//
// A hive is a tree of keys. Every key has a random 64-bit id that stays with it
// in the file, so a key handle names the key itself (not its path) across
// reloads and processes, and a deleted key is told from a recreated one.
// Each key also records the hive generation of its last subkey change and its
// last value change: that is what RegNotifyChangeKeyValue compares against.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/wintypes.h"

namespace xq::hive {

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
constexpr size_t kMaxDepth = 512;  // levels below a hive's root
constexpr uint64_t kRootId = 1;

// Current time as a FILETIME count (100 ns since 1601).
uint64_t filetime_now();

// Registry names compare case-insensitively by upper-cased UTF-16 units; subkeys are kept in this order.
int compare_names(std::u16string_view a, std::u16string_view b);
std::u16string fold_name(std::u16string_view name);

struct Value {
  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct Key {
  size_t depth() const;

  uint64_t id = 0;
  std::u16string name;
  Key* parent = nullptr;
  uint64_t last_write = 0;
  uint64_t name_gen = 0;   // generation of the last subkey added or removed here
  uint64_t value_gen = 0;  // generation of the last value set or deleted here
  std::vector<std::unique_ptr<Key>> subkeys;  // sorted by compare_names
  std::vector<Value> values;                  // in the order they were first set

  Key* find_subkey(std::u16string_view name) const;
  const Value* find_value(std::u16string_view name) const;

 private:
  friend class Tree;
  std::unordered_map<std::u16string, size_t> value_index_;  // folded name -> index in values
};

class Tree {
 public:
  Tree();
  Tree(Tree&&) = default;
  Tree& operator=(Tree&&) = default;

  Key* root() { return root_.get(); }
  const Key* root() const { return root_.get(); }
  Key* find(uint64_t id) const;

  // Adds a subkey (the name must not exist under parent). Null when the id is taken.
  Key* add_subkey(Key* parent, std::u16string name, uint64_t id, uint64_t last_write, uint64_t gen);
  // Removes a subkey and everything below it.
  void remove_subkey(Key* parent, const Key* child);
  // Sets a value; an existing value keeps the name it was first written with.
  void set_value(Key* key, std::u16string_view name, uint32_t type, const uint8_t* data, size_t size);
  bool delete_value(Key* key, std::u16string_view name);
  void clear_values(Key* key);

  // The store's generation (counts commits) and lineage (random per hive file, 0 before the first).
  uint64_t gen = 0;
  uint64_t lineage = 0;

 private:
  void unregister(const Key* key);
  std::unique_ptr<Key> root_;
  std::unordered_map<uint64_t, Key*> ids_;
};

// The keys a hive of each kind has before anything was written.
enum class Kind { Machine, User };
Tree base_tree(Kind kind);

// Text form: a header, then one line per key (depth first, parents first) followed by its values.
std::string serialize(const Tree& tree);
// Parses a whole file. On failure returns false with a short reason ("line 7: bad hex data").
bool parse(std::string_view text, Tree* tree, std::string* error);
// Reads lineage and generation from the start of a file; false when the header is not there.
bool parse_header(std::string_view text, uint64_t* lineage, uint64_t* gen);

}  // namespace xq::hive
