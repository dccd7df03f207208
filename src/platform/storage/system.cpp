// SPDX-License-Identifier: Apache-2.0
// Storage systems: providers by scheme.

#include "platform/storage/file_provider.hpp"
#include "platform/storage/iri.hpp"

#include <zorvan/storage/provider.hpp>

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

namespace zorvan::storage {

namespace provider {
// Finds the provider that serves an IRI scheme, and gives the provider interfaces their default
// answers: no pending file and no direct copy. The scheme table sits behind a reader-writer lock
// in an implementation object held by shared pointer, and two systems count as the same when they
// hold the same object. Registration lower-cases and checks a scheme before storing it, so lookups
// can fall back to the lower-case spelling.
Provider::~Provider() = default;

std::unique_ptr<PendingFile> Provider::createPendingFile(const vfs::AbsoluteIRI&,
                                                         const PendingFileOptions&) {
  return nullptr;
}

PendingFile::~PendingFile() = default;

bool PendingFile::copyFrom(const vfs::AbsoluteIRI&) {
  return false;
}
} // namespace provider

namespace vfs {

namespace detail {

// Registration is rare and lookups are on every operation: readers share the lock.
class StorageSystemImpl {
public:
  void registerProvider(const std::u16string& scheme, std::shared_ptr<provider::Provider> p) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Registering a scheme again replaces its provider.
    providers_[scheme] = std::move(p);
  }
  std::shared_ptr<provider::Provider> find(const std::u16string& scheme) const {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    const auto it = providers_.find(scheme);
    // The shared pointer is copied while the lock is held, so the caller's provider outlives a
    // later replacement.
    return it == providers_.end() ? nullptr : it->second;
  }

private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::u16string, std::shared_ptr<provider::Provider>> providers_;
};

} // namespace detail

StorageSystem::StorageSystem(std::shared_ptr<detail::StorageSystemImpl> impl)
    : impl_(std::move(impl)) {}

void StorageSystem::registerProvider(const std::u16string& scheme,
                                     std::shared_ptr<provider::Provider> provider) {
  const std::u16string lower = detail::toLowerAscii(scheme);
  if (!detail::isSchemeSyntax(lower))
    throw InvalidIRIException(scheme + u":", "Invalid IRI scheme");
  if (!provider) throw std::invalid_argument("registerProvider: no provider");
  // Known before served, so that no IRI of a served scheme is ever refused.
  detail::addKnownScheme(lower);
  impl_->registerProvider(lower, std::move(provider));
}

std::shared_ptr<provider::Provider> StorageSystem::getProvider(const std::u16string& scheme) const {
  // The spelling as given is tried first, which spares a lower-case copy for "file"; "FILE" misses
  // here and is found on the second try.
  auto found = impl_->find(scheme);
  if (!found) {
    found = impl_->find(detail::toLowerAscii(scheme));
    if (!found) throw UnsupportedIRISchemeException(scheme);
  }
  return found;
}

bool StorageSystem::isSameSystem(const StorageSystem& other) const noexcept {
  // Compares identity, not content: two tables with equal providers are still different systems.
  return impl_ == other.impl_;
}

StorageSystemReference::StorageSystemReference()
    : StorageSystem(std::make_shared<detail::StorageSystemImpl>()) {
  // Every default construction builds its own table, with "file" as its first entry, already in
  // the lower-case form that lookups rely on.
  impl_->registerProvider(u"file", provider::makeFileProvider());
}

} // namespace vfs
} // namespace zorvan::storage
