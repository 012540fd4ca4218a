// The protection rules: which deletion requests are candidates, and whether a candidate file is
// protected by the name masks and size limits of the configuration in force.
//
// Masks use the file-name expression syntax, compared without regard to case:
//   *  any run of characters, including none and including backslashes
//   ?  exactly one character
//   <  any run of characters up to and including the last period of the name (any run when
//      the name has no period)
//   >  one character other than a period; nothing at a period or at the end of the name
//   "  a period, or nothing at the end of the name
//   any other character matches itself.
// A mask matches the whole open name, which begins with a backslash: *.DOC matches \A\B.DOC,
// \TEMP\* matches everything below \TEMP, B.DOC matches nothing.
//
// All functions are pure and thread-safe. The caller holds the configuration lock shared while
// it reads the views (see ProtectionState).
#pragma once

#include <cstdint>
#include <optional>

#include "driver/config_views.h"
#include "platform/base/wintypes.h"

namespace vlt {

// True when mask matches the whole name. Time O(name length x mask length), memory O(mask
// length); never backtracks, whatever the mask.
bool MatchMask(WStringView name, WStringView mask);

// True when any mask of the ";"-separated list matches name. A mask ends before the first ";"
// after its own first code unit, so a ";" that opens the list or follows another ";" becomes the
// first character of the next mask (";;*.BAK" yields the mask ";*.BAK"). Masks are matched in
// place, without copying the list. An empty list matches nothing.
bool MatchMaskList(WStringView name, WStringView list);

// The name tests: not excluded (exclude list non-empty and matching), and included (include list
// empty or matching). Exclusion wins.
bool PassesNameFilters(WStringView openName, const ConfigViews& views);
// The size limits, applied only when the size is known: size >= fileSizeMin, and size <=
// fileSizeMax unless that is 0.
bool PassesSizeLimits(std::optional<int64_t> size, const ConfigViews& views);
// Both, in that order.
bool PassesFilters(WStringView openName, std::optional<int64_t> size, const ConfigViews& views);

// The intercepted request, as far as the rules look at it.
enum class RequestOperation { Create, SetInformation, Cleanup, Other };
inline constexpr DWORD FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr DWORD FileDispositionInformation = 13;

struct FilterRequest {
  RequestOperation operation = RequestOperation::Other;
  DWORD createOptions = 0;     // Create
  DWORD informationClass = 0;  // SetInformation
  // SetInformation: the information buffer; for the disposition class its first byte is the
  // delete flag.
  const uint8_t* information = nullptr;
  DWORD informationLength = 0;
};

enum class RequestClass {
  NotCandidate,
  CandidateOnOpen,         // open with delete-on-close: strip the option, move after the open
  CandidateOnDisposition,  // set-disposition with delete = 1: move now, complete the request
};

// Open with delete-on-close -> CandidateOnOpen; set-disposition whose delete byte is 1 ->
// CandidateOnDisposition; everything else (another delete value, cleanup, other requests) ->
// NotCandidate.
RequestClass ClassifyRequest(const FilterRequest& request);

enum class DirectoryAnswer { No, Yes, CannotTell };

// The plain inputs of the decision.
struct DecisionInputs {
  bool protectionActive = false;
  bool hasFileObject = false;
  bool hasRequestData = false;
  FilterRequest request;
  DirectoryAnswer directory = DirectoryAnswer::CannotTell;  // CannotTell counts as a file
  bool normalizedNameAvailable = false;
  WStringView openName;  // relative to the volume, with its leading backslash
};

// The decision: NotCandidate means pass (let the request go on unchanged); otherwise the
// request's class, whose diversion the caller carries out. Rules in order: protection off,
// no file object or request data, not a candidate, a directory, no normalized name, then the
// name tests, then the size limits. querySize() (returning the end-of-file size, or nullopt
// when it cannot be had) is called only for a set-disposition candidate that passed the name
// tests, and only when the views set a limit; at an open the target is not open yet and the
// size is unknown.
template <class SizeQuery>
RequestClass DecideProtection(const DecisionInputs& in, const ConfigViews& views,
                              SizeQuery&& querySize) {
  if (!in.protectionActive) return RequestClass::NotCandidate;
  if (!in.hasFileObject || !in.hasRequestData) return RequestClass::NotCandidate;
  RequestClass kind = ClassifyRequest(in.request);
  if (kind == RequestClass::NotCandidate) return kind;
  if (in.directory == DirectoryAnswer::Yes) return RequestClass::NotCandidate;
  if (!in.normalizedNameAvailable) return RequestClass::NotCandidate;
  if (!PassesNameFilters(in.openName, views)) return RequestClass::NotCandidate;
  // Without limits every size passes: the size is not asked for.
  std::optional<int64_t> size;
  if (kind == RequestClass::CandidateOnDisposition &&
      (views.fileSizeMin != 0 || views.fileSizeMax != 0))
    size = querySize();
  if (!PassesSizeLimits(size, views)) return RequestClass::NotCandidate;
  return kind;
}

}  // namespace vlt
