// SPDX-License-Identifier: Apache-2.0
// Start-up of a program that links the WebDAV provider and registers it.
#include <zorvan/storage/vfs.hpp>
#include <zorvan/storage/webdav.hpp>

int main() {
  zorvan::storage::vfs::StorageSystemReference storage;
  return zorvan::storage::provider::registerWebDav(storage, {}) ? 0 : 1;
}
