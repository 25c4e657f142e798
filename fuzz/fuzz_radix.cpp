// The radix tree with a key list and paths: each line of the input is added
// as a key (payload: its line number), then every line and paths derived from
// it are looked up. Checked: an add either succeeds or raises one of the
// tree's two errors and leaves the tree exactly as it was; the tree's shape
// stays sound (sorted children, derived kind and priority, one payload per
// added key, no empty interior leaves); a lookup never raises and only ever
// yields an added payload; a static key without a trailing slash finds itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "radix/tree.hpp"
#include "support/check.hpp"

namespace {

using Tree = radix::Tree<int>;
using Node = Tree::NodeType;

std::vector<std::string> split_lines(std::string_view input) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    lines.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Kind and priority as the key defines them: the first ':' or '*' decides.
void check_derived(const Node& node) {
  const std::string_view key = node.key();
  const std::size_t marker = key.find_first_of(":*");
  const radix::Kind kind = marker == std::string_view::npos ? radix::Kind::Normal
                           : key[marker] == ':'             ? radix::Kind::Named
                                                            : radix::Kind::Glob;
  const auto priority =
      static_cast<std::int32_t>(marker == std::string_view::npos ? key.size() : marker);
  if (node.kind() != kind || node.priority() != priority) {
    fuzz::fail("kind or priority not derived from key '" + std::string(key) + "'");
  }
}

// Walks the tree; counts payloads and checks each node's children.
void check_shape(const Node& node, bool root, std::size_t& payloads, const Tree& tree) {
  check_derived(node);
  if (node.has_payload()) ++payloads;
  if (!root && node.key().empty()) fuzz::fail("empty key below the root:\n" + tree.dump());
  if (!root && node.children().empty() && !node.has_payload()) {
    fuzz::fail("leaf without payload:\n" + tree.dump());
  }
  const auto& children = node.children();
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0 && (children[i] < children[i - 1])) {
      fuzz::fail("children out of order:\n" + tree.dump());
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (radix::detail::same_first_char(children[i].key(), children[j].key())) {
        fuzz::fail("two children start alike:\n" + tree.dump());
      }
    }
    check_shape(children[i], false, payloads, tree);
  }
}

bool is_static(std::string_view key) { return key.find_first_of(":*") == std::string_view::npos; }

// Paths worth looking up for a key: itself, with and without a trailing slash,
// with its placeholders filled in, cut short, and extended.
std::vector<std::string> derived_paths(const std::string& key) {
  std::vector<std::string> paths = {key, key + "/", key + "/x", key.substr(0, key.size() / 2)};
  if (!key.empty() && key.back() == '/') paths.push_back(key.substr(0, key.size() - 1));
  std::string filled;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == ':' || key[i] == '*') {
      filled += key[i] == ':' ? "v" : "a/b";
      while (i + 1 < key.size() && key[i + 1] != '/') ++i;
    } else {
      filled += key[i];
    }
  }
  paths.push_back(filled);
  return paths;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> lines = split_lines(input);
  if (lines.size() > 256) return 0;

  Tree tree;
  std::vector<bool> added(lines.size(), false);
  std::size_t added_count = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string before = tree.dump();
    try {
      tree.add(lines[i], static_cast<int>(i));
      added[i] = true;
      ++added_count;
    } catch (const radix::DuplicateError& e) {
      if (!std::string_view(e.what()).starts_with("Duplicate trail found '")) {
        fuzz::fail(std::string("wrong duplicate message: ") + e.what());
      }
    } catch (const radix::SharedKeyError& e) {
      if (!std::string_view(e.what()).starts_with("Tried to place key '")) {
        fuzz::fail(std::string("wrong shared-key message: ") + e.what());
      }
    } catch (const std::exception& e) {
      fuzz::fail("add raised " + errors::type_name_of(e) + ": " + e.what());
    }
    if (!added[i] && tree.dump() != before) {
      fuzz::fail("a failed add changed the tree: " + errors::inspect(lines[i]) + "\nbefore:\n" +
                 before + "after:\n" + tree.dump());
    }
    std::size_t payloads = 0;
    check_shape(tree.root(), true, payloads, tree);
    if (payloads != added_count) {
      fuzz::fail(std::to_string(payloads) + " payloads for " + std::to_string(added_count) +
                 " keys:\n" + tree.dump());
    }
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    for (const std::string& path : derived_paths(lines[i])) {
      const auto result = tree.find(path);  // an exception here ends the run as a crash
      if (!result.found()) continue;
      const int payload = result.payload();
      if (payload < 0 || static_cast<std::size_t>(payload) >= lines.size() || !added[payload]) {
        fuzz::fail("found a payload that was never added: " + std::to_string(payload));
      }
    }
    const std::string& key = lines[i];
    if (added[i] && is_static(key) && !key.ends_with("/")) {
      const auto result = tree.find(key);
      if (!result.found() || result.payload() != static_cast<int>(i)) {
        fuzz::fail("static key " + errors::inspect(key) + " does not find itself:\n" + tree.dump());
      }
    }
  }
  return 0;
}
