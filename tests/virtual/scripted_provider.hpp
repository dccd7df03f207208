// SPDX-License-Identifier: Apache-2.0
#pragma once

// An in-memory storage provider for the virtual back-end's tests: it serves
// one scheme of one storage system, records what it was asked and lets a test
// script any failure. Unscripted, it keeps the provider contract as the real
// providers do (tests/contracts): the root and every folder added are
// folders, and each failure has the code a real provider gives.

#include <opc/virtual_file_system_ops.hpp>

#include <zorvan/storage/provider.hpp>
#include <zorvan/storage/vfs.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace opcfs_test {

namespace vfs = zorvan::storage::vfs;
namespace storage_provider = zorvan::storage::provider;

class ScriptedProvider : public storage_provider::Provider {
public:
  struct Node {
    bool folder = false;
    // Stored and reported only: openOutput, remove and transfer do not look at it, so a test that
    // wants a write refused has to throw from the hook.
    bool writable = true;
    boost::posix_time::ptime modified{boost::gregorian::date(2020, 1, 2)};
    std::string content;
  };
  struct Transfer {
    std::u16string from;
    std::u16string to;
    bool isFolder;
    storage_provider::ReplacementPolicy policy;
  };

  std::map<std::u16string, Node> nodes; // by printed IRI

  /// Runs first in every call with the call's name; throw from it to fail the call.
  std::function<void(const std::string&)> hook;
  /// Answers exists() gives before it looks at `nodes`, first one first.
  std::vector<std::uint32_t> scriptedExists;
  /// openInput and openOutput give no buffer (a stream that cannot open).
  bool refuseStreams = false;

  std::vector<std::string> calls;
  std::vector<std::u16string> existsAsked;
  // Filled before the transfer runs, so a copy refused with AlreadyExists is listed too; the same
  // goes for moves.
  std::vector<Transfer> copies;
  std::vector<Transfer> moves;
  std::vector<bool> writableSet;
  std::vector<vfs::FolderRemovalPolicy> removals;
  std::vector<bool> foldersCreated; // the recursive flag of each call
  std::vector<bool> listings;       // the recursive flag of each call
  std::vector<boost::posix_time::ptime> timesSet;
  std::vector<std::ios_base::openmode> inputModes;
  std::vector<std::ios_base::openmode> outputModes;

  // Printing through AbsoluteIRI gives the test's spelling the same form that the overrides use
  // for their lookups.
  static std::u16string key(const std::u16string& iri) { return vfs::AbsoluteIRI(iri).toString(); }
  void addFile(const std::u16string& iri, std::string content = {}, bool writable = true) {
    Node node;
    node.content = std::move(content);
    node.writable = writable;
    nodes[key(iri)] = node;
  }
  void addFolder(const std::u16string& iri, bool writable = true) {
    Node node;
    node.folder = true;
    node.writable = writable;
    nodes[key(iri)] = node;
  }
  // A missing node throws std::out_of_range here, not vfs::Exception.
  std::string content(const std::u16string& iri) const { return nodes.at(key(iri)).content; }

  std::uint32_t exists(const vfs::AbsoluteIRI& iri) override {
    enter("exists");
    existsAsked.push_back(iri.toString());
    if (!scriptedExists.empty()) {
      const auto answer = scriptedExists.front();
      scriptedExists.erase(scriptedExists.begin());
      return answer;
    }
    const auto it = nodes.find(nameOf(iri));
    using Kind = zorvan::storage::provider::EntryKind;
    const Kind kind = it == nodes.end()   ? Kind::None
                      : it->second.folder ? Kind::Folder
                                          : Kind::File;
    return static_cast<std::uint32_t>(kind);
  }
  bool isWritable(const vfs::AbsoluteIRI& iri, bool) override {
    enter("isWritable");
    return node(iri).writable;
  }
  void setWritable(const vfs::AbsoluteIRI& iri, bool, bool writable) override {
    enter("setWritable");
    writableSet.push_back(writable);
    node(iri).writable = writable;
  }
  boost::posix_time::ptime getLastModified(const vfs::AbsoluteIRI& iri, bool) override {
    enter("getLastModified");
    return node(iri).modified;
  }
  void setLastModified(const vfs::AbsoluteIRI& iri, bool,
                       const boost::posix_time::ptime& time) override {
    enter("setLastModified");
    timesSet.push_back(time);
    Node& n = node(iri);
    if (time.is_special()) throw vfs::Exception(vfs::NotSupported, iri);
    n.modified = time;
  }
  std::uint64_t getSize(const vfs::AbsoluteIRI& iri) override {
    enter("getSize");
    if (node(iri).folder) throw vfs::Exception(vfs::NotSupported, iri);
    return node(iri).content.size();
  }
  void createFolder(const vfs::AbsoluteIRI& iri, bool recursive) override {
    enter("createFolder");
    foldersCreated.push_back(recursive);
    const auto it = nodes.find(iri.toString());
    if (it != nodes.end()) {
      if (recursive && it->second.folder) return;
      throw vfs::Exception(vfs::AlreadyExists, iri);
    }
    if (!isFolder(iri.getParent()) && !(recursive && makeParents(iri.getParent())))
      throw vfs::Exception(vfs::NotFound, iri);
    nodes[iri.toString()].folder = true;
  }
  std::vector<storage_provider::ListItem> list(const vfs::AbsoluteIRI& iri,
                                               bool recursive) override {
    enter("list");
    listings.push_back(recursive);
    if (!isFolder(iri)) throw vfs::Exception(vfs::NotFound, iri);
    const std::u16string prefix = iri.toString() + u"/";
    std::vector<storage_provider::ListItem> items;
    for (const auto& [name, n] : nodes) {
      if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size()) continue;
      if (!recursive && name.find(u'/', prefix.size()) != std::u16string::npos) continue;
      items.push_back({vfs::AbsoluteIRI(name), n.folder});
    }
    return items;
  }
  void remove(const vfs::AbsoluteIRI& iri, bool, vfs::FolderRemovalPolicy policy) override {
    enter("remove");
    removals.push_back(policy);
    node(iri);
    const auto below = under(iri);
    if (!below.empty() && policy == vfs::RemoveIfEmpty)
      throw vfs::Exception(vfs::DirectoryNotEmpty, iri);
    for (const auto& name : below)
      nodes.erase(name);
    nodes.erase(iri.toString());
  }
  void copy(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
            storage_provider::ReplacementPolicy policy) override {
    enter("copy");
    copies.push_back({from.toString(), to.toString(), isFolder, policy});
    const std::u16string a = from.toString() + u"/", b = to.toString() + u"/";
    const std::size_t n = std::min(a.size(), b.size());
    if (isFolder && a.compare(0, n, b, 0, n) == 0)
      throw vfs::Exception(vfs::NotSupported, to); // into itself, or onto what holds it
    transfer(from, to, policy, false);
  }
  void move(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to, bool isFolder,
            storage_provider::ReplacementPolicy policy) override {
    enter("move");
    moves.push_back({from.toString(), to.toString(), isFolder, policy});
    transfer(from, to, policy, true);
  }
  std::unique_ptr<std::streambuf> openInput(const vfs::AbsoluteIRI& iri,
                                            std::ios_base::openmode mode) override {
    enter("openInput");
    inputModes.push_back(mode);
    if (refuseStreams) return nullptr;
    if (node(iri).folder) throw vfs::Exception(vfs::NotSupported, iri);
    return std::make_unique<std::stringbuf>(node(iri).content, std::ios_base::in);
  }
  std::unique_ptr<std::streambuf> openOutput(const vfs::AbsoluteIRI& iri,
                                             std::ios_base::openmode mode) override {
    enter("openOutput");
    outputModes.push_back(mode);
    if (refuseStreams) return nullptr;
    const auto it = nodes.find(iri.toString());
    if (it != nodes.end() && it->second.folder) throw vfs::Exception(vfs::NotSupported, iri);
    if (!isFolder(iri.getParent())) throw vfs::Exception(vfs::NotFound, iri);
    std::string kept;
    if (it != nodes.end() && (mode & std::ios_base::app)) kept = it->second.content;
    nodes[iri.toString()].content = kept;
    return std::make_unique<NodeWriter>(*this, iri.toString(), std::move(kept));
  }

private:
  // Writes what it is given into its node on every flush and at the end.
  class NodeWriter : public std::stringbuf {
  public:
    NodeWriter(ScriptedProvider& owner, std::u16string name, std::string kept)
        : std::stringbuf(std::move(kept), std::ios_base::out | std::ios_base::ate), owner_(owner),
          name_(std::move(name)) {}
    ~NodeWriter() override { NodeWriter::sync(); }

  protected:
    int sync() override {
      // str() is everything written so far, so the content is replaced, not extended: writing ab,
      // flushing, writing c and flushing again leaves abc. Looking the node up by name recreates
      // it if it was removed meanwhile.
      owner_.nodes[name_].content = str();
      return 0;
    }

  private:
    ScriptedProvider& owner_;
    std::u16string name_;
  };

  void enter(const char* name) {
    calls.push_back(name);
    if (hook) hook(name);
  }
  /// The node name of `iri`: its printed form without a final "/".
  static std::u16string nameOf(const vfs::AbsoluteIRI& iri) {
    std::u16string name = iri.toString();
    if (iri.hasParent() && !name.empty() && name.back() == u'/') name.pop_back();
    return name;
  }
  Node& node(const vfs::AbsoluteIRI& iri) {
    const auto it = nodes.find(nameOf(iri));
    if (it == nodes.end()) throw vfs::Exception(vfs::NotFound, iri);
    return it->second;
  }
  /// The root, and every node added as a folder.
  bool isFolder(const vfs::AbsoluteIRI& iri) const {
    if (!iri.hasParent()) return true;
    const auto it = nodes.find(iri.toString());
    return it != nodes.end() && it->second.folder;
  }
  /// Makes `iri` and the folders above it; false when a file is in the way.
  bool makeParents(const vfs::AbsoluteIRI& iri) {
    if (isFolder(iri)) return true;
    if (nodes.count(iri.toString()) != 0 || !makeParents(iri.getParent())) return false;
    nodes[iri.toString()].folder = true;
    return true;
  }
  /// The names of every node below `iri`.
  std::vector<std::u16string> under(const vfs::AbsoluteIRI& iri) const {
    const std::u16string prefix = iri.toString() + u"/";
    std::vector<std::u16string> names;
    for (const auto& entry : nodes)
      if (entry.first.compare(0, prefix.size(), prefix) == 0) names.push_back(entry.first);
    return names;
  }
  void transfer(const vfs::AbsoluteIRI& from, const vfs::AbsoluteIRI& to,
                storage_provider::ReplacementPolicy policy, bool removeSource) {
    const Node source = node(from);
    const auto there = nodes.find(to.toString());
    if (there != nodes.end() && policy == storage_provider::DoNotReplace)
      throw vfs::Exception(vfs::AlreadyExists, to);
    if (!isFolder(to.getParent())) throw vfs::Exception(vfs::NotFound, to);
    if (there != nodes.end() && there->second.folder && !source.folder)
      throw vfs::Exception(vfs::NotSupported, to); // a file does not replace a folder
    if (there != nodes.end() && removeSource && there->second.folder && !under(to).empty())
      throw vfs::Exception(vfs::DirectoryNotEmpty, to);
    // A folder goes with everything below it; what the destination held goes.
    std::map<std::u16string, Node> moved;
    const std::u16string fromName = from.toString(), toName = to.toString();
    for (const auto& name : under(from))
      moved[toName + name.substr(fromName.size())] = nodes.at(name);
    for (const auto& name : under(to))
      nodes.erase(name);
    if (removeSource) {
      for (const auto& name : under(from))
        nodes.erase(name);
      nodes.erase(fromName);
    }
    nodes[toName] = source;
    for (auto& entry : moved)
      nodes[entry.first] = std::move(entry.second);
  }
};

/// A storage system of its own that serves `scheme` through a fresh
/// ScriptedProvider (and "file" from the native file system).
struct ScriptedStorage {
  explicit ScriptedStorage(const std::u16string& scheme = u"test")
      : provider(std::make_shared<ScriptedProvider>()) {
    storage.registerProvider(scheme, provider);
  }
  // Tests keep this handle to the registered provider, so a hook set after the operations object
  // was built still acts on its later calls.
  std::shared_ptr<ScriptedProvider> provider;
  vfs::StorageSystemReference storage;
};

/// Reaches the protected operations that the public wrappers hide or change.
class ExposedVirtualOps : public opc::VirtualFileSystemOps {
public:
  using opc::VirtualFileSystemOps::doGetLocalPath;
  using opc::VirtualFileSystemOps::doGetTempName;
  using opc::VirtualFileSystemOps::VirtualFileSystemOps;
};

} // namespace opcfs_test
