#pragma once
// The private prefix's npm tree (node_modules with its .bin links, package.json,
// package-lock.json) changes all at once: npm works on a stage of it, and the stage replaces the
// tree by renames only when the package and everything it depends on is whole. A record in the
// prefix names the stage during the renames, so an installation killed at any moment is finished
// or undone by the next one to settle the prefix.
//
// The stage lies on the prefix's own file system, so that the renames never cross one: beside the
// folder the prefix is (or a link to it leads to), and inside that folder where it is a mount point
// of its own or its parent cannot take the stage. It costs what npm changes, not the whole tree:
// the files npm leaves alone are hard links to the prefix's, and the records npm rewrites in place
// (package.json, package-lock.json, node_modules/.package-lock.json, each package's package.json)
// are copies of their own. Every folder of the stage keeps the times of the one it stands for, and
// npm's record of the tree its own, so that npm trusts or distrusts that record exactly as it would
// in the prefix.
//
// npm's install scripts run with the user's rights and may write anywhere, the stage's linked files
// (and so the prefix's) included, as they would running npm straight on the prefix. The tree is not
// copied to prevent that; a failed installation finds the linked files whose inode changed since
// staging, records their packages in the prefix, and those read as not whole until an installation
// puts them in anew.
#include <ctime>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brelm::brelm_agent_core::dependencies {

// Why the package `name` under `root`/node_modules is not whole, or empty when it is: its folder
// and every package it depends on (as Node.js resolves them, optional ones aside) have a readable
// package.json, none of them is one whose files an install script changed (as a failed
// installation recorded them in `root`), and every command it declares is in node_modules/.bin.
std::string package_not_whole(const std::filesystem::path& root, const std::string& name);

class StagedTree {
 public:
  // Makes the stage of the prefix's tree. A package folder without a readable package.json is left
  // out (npm then installs it again), and so is anything that is neither a folder, a regular file
  // nor a link (a FIFO, a socket, a device); each is named in the log. The caller holds the prefix's
  // lock.
  static std::expected<StagedTree, std::string> stage(const std::filesystem::path& prefix);
  StagedTree(StagedTree&& o) noexcept;
  StagedTree& operator=(StagedTree&& o) noexcept;
  StagedTree(const StagedTree&) = delete;
  StagedTree& operator=(const StagedTree&) = delete;
  // The stage goes unless it was swapped in, or holds the tree of a swap it could not undo.
  ~StagedTree();

  // The folder npm is given as its prefix.
  const std::filesystem::path& path() const { return stage_; }
  // The prefix as the caller named it.
  const std::filesystem::path& prefix() const { return prefix_; }
  // Leaves the package `name` out of the stage when it is there but not whole, so that npm installs
  // it again instead of taking it as installed.
  void repair(const std::string& name);
  // A new stage of the prefix's tree in place of this one (what an earlier run left goes).
  std::expected<void, std::string> restage();
  // Puts the stage in place of the prefix's tree; on failure the tree is as it was, or, when even
  // the undo failed, the record and the stage stay for the next settle to finish it. The caller
  // holds the prefix's tree lock (lock_npm_tree) as well.
  std::expected<void, std::string> swap_in();
  // After an installation that failed: the packages (by name, in the prefix's tree order) whose
  // files, linked into this stage or an earlier one of this installation, an install script changed
  // since staging (their content, mode or owner), recorded in the prefix so that they read as not
  // whole and a later stage leaves them out for npm to install anew. One lstat per linked file.
  std::vector<std::string> keep_changed_packages();

 private:
  // A file of the prefix the stage links to, as it was once linked.
  struct Linked {
    std::string rel;  // below the tree, "node_modules/tool/cli.js"
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime{}, mtime{};
    off_t size = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  StagedTree() = default;
  void discard();
  // Adds to changed_ the package folders whose linked files changed since staging.
  void note_changes();
  std::filesystem::path prefix_;  // as the caller names it
  std::filesystem::path real_;    // the folder it is, links resolved
  std::filesystem::path stage_;
  bool inside_ = false;  // the stage lies inside the prefix (one level deeper)
  std::vector<Linked> linked_;
  std::set<std::string> changed_;  // package folders below the tree, "node_modules/dep"
};

// Finishes or undoes a swap a killed installation left (by its record), and removes stages no
// installation owns any more. The caller holds the prefix's lock.
void settle_staged_trees(const std::filesystem::path& prefix);

}  // namespace brelm::brelm_agent_core::dependencies
