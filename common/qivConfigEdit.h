// Changing the stored protection rules without the Control Center's window.
//
// The record is always built by vlt::BuildConfigRecord from vlt::ConfigInputs, the builder the
// Control Center's pages feed too; these routines read the inputs back from a stored record,
// check new values as the pages do, store the record, and keep the Control Center's saved page
// states in step with it: the Control Center rebuilds and stores the record from its pages when
// its window is made, so pages left behind would undo a change made here.
//
// Main thread only (the filter client's rule); the registry is the only state.
#pragma once

#include <string>
#include <vector>

#include "driver/config_record.h"
#include "platform/base/wintypes.h"

// The inputs a record was built from: the bin name without its final "\", the mask lists split
// at ";" (as stored, upper case), the separation characters, the size limits and the two options.
vlt::ConfigInputs qivConfigInputsOf(const vlt::VAULTINE_CONFIG& record);

// The stored record's inputs; the Control Center's defaults when no record is stored
// (*stored false then).
vlt::ConfigInputs qivStoredConfigInputs(bool* stored = nullptr);

// Splits a mask text given as "*.tmp;*.bak" into lines; empty masks are dropped.
std::vector<std::u16string> qivSplitMasks(std::u16string_view text);

// Checks a bin directory name as the Control Center's Advanced page does: only the characters
// of its allowed set (letters, digits, space and "-_.&!#~"), at most one leading "\" and no
// other "\" or "/", not empty, not beginning with a space, not "." or "..", not one of the
// system's own folders ("windows", "program files"), and at most 62 characters. Empty when it
// may be used, otherwise the reason in a sentence.
std::string qivCheckBinDirectoryName(std::u16string_view name);

// Checks that a folder of that name, where it exists on one of the drives, holds nothing but
// bin entries (names that decode with the default separation characters), so that maintenance
// never deletes unrelated files. Empty when it may be used, otherwise the reason.
std::string qivCheckBinDirectoryContents(std::u16string_view name,
                                         const std::vector<std::u16string>& drives);

// Checks the separation characters: only characters of "()[]{}##__!!$$~~". Empty or the reason.
std::string qivCheckSeparationChars(std::u16string_view text);

// Checks that both mask lists fit the record whole. Empty or the reason.
std::string qivCheckMaskLists(const vlt::ConfigInputs& inputs);

// Builds the record from inputs, stores it ("VaultineConfig") and the Control Center's saved
// page states (masks, bin name, folder-structure option). *record receives what was stored.
// 0 or the registry's error.
vlt::LONG qivStoreConfigInputs(const vlt::ConfigInputs& inputs, vlt::VAULTINE_CONFIG* record);

// The record and the volume list in words, one setting a line.
std::string qivDescribeConfig(const vlt::VAULTINE_CONFIG& record,
                              const std::vector<std::u16string>& volumes);
