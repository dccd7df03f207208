// SPDX-License-Identifier: Apache-2.0
#pragma once

/// \file
/// The whole public API of opcfs.

#include <opc/version.hpp>
#include <opc/file_system_ops.hpp>
#include <opc/commit_options.hpp>
#include <opc/commit_file.hpp>
#include <opc/local_file_system_ops.hpp>
#include <opc/virtual_file_system_ops.hpp>
#include <opc/file_system_ops_selector.hpp>
#include <opc/streams.hpp>
#include <opc/temp.hpp>
#include <opc/text.hpp>
#include <opc/time.hpp>
#include <opc/path.hpp>
