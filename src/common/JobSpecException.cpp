/*
 * Puts the misuse codes of a job specification into words, through the same table formatting as
 * the other exception classes.
 */
#include "common/JobSpecException.h"

namespace Vexaro {

namespace {

// The name in a row repeats its constant's spelling, so code 0 reads JB_NONE among the JS_ names.
constexpr Exception::CodeRow kCodes[] = {
    {JobSpecException::JB_NONE, "JB_NONE", "No exception!"},
    {JobSpecException::JS_LOCKED, "JS_LOCKED", "The JobSpec is locked. Arguments cannot be changed."},
    {JobSpecException::JS_NOT_LOCKED, "JS_NOT_LOCKED", "Must be locked before an instance can be made."},
    {JobSpecException::JS_PARAM_NOT_SET, "JS_PARAM_NOT_SET", "Some of the core parameters are not set."},
    {JobSpecException::JS_UNABLE_TO_ALLOCATE, "JS_UNABLE_TO_ALLOCATE",
     "Unable to perform allocation. Most likely out of memory."},
    {JobSpecException::JS_WRONG_TYPE, "JS_WRONG_TYPE", "Wrong type used."},
};

}  // namespace

std::string JobSpecException::toString() const { return formatFromTable("JobSpec", kCodes); }

// 62 keeps these codes apart from those of JobException, which uses 61.
int JobSpecException::category() const { return CATEGORY; }

}  // namespace Vexaro
