// SPDX-License-Identifier: Apache-2.0
// Choosing the back-end for a path: native paths go to the local back-end,
// strings with an IRI prefix ("file:///...") to the virtual one, which serves
// them through a storage system. Both are used through FileSystemOps.

#include <opc/opcfs.hpp>

#include <iostream>
#include <iterator>
#include <string>

namespace {

bool check(bool condition, const std::string& what) {
  std::cout << (condition ? "ok:   " : "FAIL: ") << what << "\n";
  return condition;
}

std::string show(const std::u16string& text) {
  return "\"" + opc::toUDEString(text) + "\"";
}

std::string readAll(opc::FileSystemOps& fs, const std::u16string& path) {
  auto in = fs.createInputStream(path, std::ios_base::binary);
  return std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>());
}

} // namespace

int main() {
  try {
    bool ok = true;
    opc::FileSystemOpsSelector selector{zorvan::storage::vfs::StorageSystemReference()};
    opc::FileSystemOps& local = selector.getPhysical();
    opc::FileSystemOps& storage = selector.getVirtual();

    // Only the prefix decides; nothing is parsed or looked up.
    struct Case {
      const char16_t* path;
      bool virtualBackEnd;
    };
    const Case cases[] = {
        {u"/srv/docs/report.docx", false},           {u"relative/report.docx", false},
        {u"c:/one-letter-is-no-scheme.docx", false}, {u"file:///srv/docs/report.docx", true},
        {u"FILE:///srv/docs/report.docx", true},
    };
    for (const Case& c : cases) {
      opc::FileSystemOps& chosen = selector.getForPath(c.path);
      ok &= check(&chosen == (c.virtualBackEnd ? &storage : &local),
                  show(c.path) + (c.virtualBackEnd ? " -> virtual" : " -> local"));
    }

    // One file, reached both ways.
    opc::util::TempdirGuard scratch;
    const std::u16string native = local.appendPath(scratch.getDirectoryName(), u"report.docx");
    *local.createOutputStream(native, std::ios_base::binary) << "package bytes";

    const std::u16string iri = storage.normalizePath(native);
    opc::FileSystemOps& byIri = selector.getForPath(iri);
    ok &= check(&byIri == &storage, "the IRI " + show(iri) + " goes to the virtual back-end");
    ok &= check(byIri.isFile(iri) && readAll(byIri, iri) == "package bytes",
                "the virtual back-end reads the file written through the native path");

    std::u16string back;
    const bool mapped = byIri.getLocalPath(iri, back);
    ok &= check(mapped && back == local.normalizePath(native),
                "a \"file\" IRI maps back to the native path " + show(back));

    // Without a storage system, an IRI cannot be served.
    opc::FileSystemOpsSelector localOnly;
    bool refused = false;
    try {
      localOnly.getForPath(iri);
    } catch (const opc::Exception& e) {
      refused = true;
      std::cout << "local-only selector: " << e.what() << "\n";
    }
    ok &= check(refused, "a selector without a storage system refuses IRIs");
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
}
