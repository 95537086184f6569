#pragma once
// The private prefix's npm tree (node_modules with its .bin links, package.json,
// package-lock.json) changes all at once: npm works on a copy of it beside the prefix, and the copy
// replaces the tree by renames only when the package and everything it depends on is whole. A
// record in the prefix names the copy during the renames, so an installation killed at any moment
// is finished or undone by the next one to settle the prefix.
#include <expected>
#include <filesystem>
#include <string>

namespace brelm::brelm_agent_core::dependencies {

// Why the package `name` under `root`/node_modules is not whole, or empty when it is: its folder
// and every package it depends on (as Node.js resolves them, optional ones aside) have a readable
// package.json, and every command it declares is in node_modules/.bin.
std::string package_not_whole(const std::filesystem::path& root, const std::string& name);

class StagedTree {
 public:
  // Copies the prefix's tree into a new folder beside the prefix (same file system, same depth, so
  // the relative paths npm records stay right). The caller holds the prefix's lock.
  static std::expected<StagedTree, std::string> stage(const std::filesystem::path& prefix);
  StagedTree(StagedTree&& o) noexcept;
  StagedTree& operator=(StagedTree&& o) noexcept;
  StagedTree(const StagedTree&) = delete;
  StagedTree& operator=(const StagedTree&) = delete;
  // The copy goes unless it was swapped in.
  ~StagedTree();

  // The folder npm is given as its prefix.
  const std::filesystem::path& path() const { return stage_; }
  // A new copy of the prefix's tree in place of this one (what an earlier run left goes).
  std::expected<void, std::string> restage();
  // Puts the copy in place of the prefix's tree; on failure the tree is as it was.
  std::expected<void, std::string> swap_in();

 private:
  StagedTree() = default;
  void discard();
  std::filesystem::path prefix_;
  std::filesystem::path stage_;
};

// Finishes or undoes a swap a killed installation left (by its record), and removes copies no
// installation owns any more. The caller holds the prefix's lock.
void settle_staged_trees(const std::filesystem::path& prefix);

}  // namespace brelm::brelm_agent_core::dependencies
