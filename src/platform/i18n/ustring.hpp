// SPDX-License-Identifier: Apache-2.0
#pragma once

// Character-operation failures of the text layer.

#include <opc/opcfs_export.hpp>

#include <stdexcept>
#include <string>

namespace zorvan::ustring {

/// Failure of a character operation (classification, case mapping).
class OPCFS_EXPORT CtypeExceptionBase : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
  ~CtypeExceptionBase() override;
};

/// A character outside the set an operation accepts.
class OPCFS_EXPORT CtypeInvalidCharacter : public CtypeExceptionBase {
public:
  CtypeInvalidCharacter();
  ~CtypeInvalidCharacter() override;
};

} // namespace zorvan::ustring
