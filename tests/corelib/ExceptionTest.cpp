/*
 * Checks what an Exception carries (name, text, source marks, parameters and nested exceptions)
 * and that none of it is lost on the way up. Wrapping builds a new exception with its own source
 * mark and an empty text, and keeps the old one whole in its nested list, so a chain grows by one
 * level per wrap. Parameters travel in a stream with a read position, and both storing and copying
 * an exception have to start again from the first parameter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "corelib/Exception.h"

using namespace VexaroCorelib;

namespace {

// A subclass as the library's own ones are made: the base plus its name.
class Hook_Duplicate : public Exception {
  public:
    // The base constructor names the object "Exception", so the name has to be set afterwards, in
    // the body.
    Hook_Duplicate(const std::string& text, const std::string& source, ParamStream parameters)
        : Exception(text, source, std::move(parameters)) {
        setName("Hook_Duplicate");
    }
    // The wrapping form: the base keeps the wrapped exception as nested, and the new object gets
    // no text of its own.
    Hook_Duplicate(const std::string& source, const Exception& wrapped) : Exception(source, wrapped) {
        setName("Hook_Duplicate");
    }
};

TEST(CorelibException, LogSourceMarksTheFileAfterTheLastBackslash) {
    struct Case {
        std::string path;
        std::uint32_t line;
        std::string want;
    };
    // Only backslashes separate directories here, so a path with forward slashes is kept whole,
    // and a path ending in a backslash leaves an empty file name. The largest line number shows
    // that it is printed unsigned.
    const Case cases[] = {
        {"c:\\src\\corelib\\Ims.cpp", 298, " @logsrc{file=\"Ims.cpp\" line=298};"},
        {"Ims", 409, " @logsrc{file=\"Ims\" line=409};"},
        {"", 0, " @logsrc{file=\"\" line=0};"},
        {"dir\\", 1, " @logsrc{file=\"\" line=1};"},
        {"/src/corelib/Ims.cpp", 4294967295u, " @logsrc{file=\"/src/corelib/Ims.cpp\" line=4294967295};"},
    };
    for (const Case& c : cases) EXPECT_EQ(logSource(c.path, c.line), c.want) << c.path;
}

TEST(CorelibException, ConstructorsFillWhatTheyAreGiven) {
    const Exception none;
    EXPECT_EQ(none.name(), "Exception");
    EXPECT_EQ(none.text(), "");
    EXPECT_EQ(none.wideText(), u"");
    EXPECT_TRUE(none.sources().empty());
    EXPECT_TRUE(none.nested().empty());

    const Exception plain("@out-of-memory{Out of memory};");
    EXPECT_EQ(plain.name(), "Exception");
    EXPECT_EQ(plain.text(), "@out-of-memory{Out of memory};");
    EXPECT_TRUE(plain.sources().empty());

    ParamStream params;
    params << 7 << std::string("x");
    StreamToken t;
    // Moves the read position past the 7. Had the exception taken over that position, the first
    // value read below would not be 7.
    ASSERT_TRUE(params.get(t));  // partly read: the exception still gets every parameter
    Exception full("@ims.hook.duplicate{Trying to set a hook identical to a hook already set};",
                   logSource("Ims", 298), params);
    EXPECT_EQ(full.sources(), std::list<std::string>{" @logsrc{file=\"Ims\" line=298};"});
    std::int32_t first = 0;
    std::string second;
    full.parameters() >> first >> second;
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, "x");
}

TEST(CorelibException, WrappingKeepsTheWrappedExceptionWhole) {
    ParamStream params;
    params << 1;
    const Hook_Duplicate inner("@ims.hook.duplicate{Trying to set a hook identical to a hook already set};",
                               logSource("Ims", 298), params);
    const Hook_Duplicate outer(logSource("Ims", 161), inner);
    EXPECT_EQ(outer.name(), "Hook_Duplicate");
    EXPECT_EQ(outer.text(), "");
    EXPECT_EQ(outer.sources(), std::list<std::string>{" @logsrc{file=\"Ims\" line=161};"});
    ASSERT_EQ(outer.nested().size(), 1u);
    // The nested element is read as a plain Exception. The subclass is still recognizable because
    // its name is stored as data and does not depend on the type.
    const Exception& kept = outer.nested().front();
    EXPECT_EQ(kept.name(), "Hook_Duplicate");
    EXPECT_EQ(kept.text(), inner.text());
    EXPECT_EQ(kept.sources(), std::list<std::string>{" @logsrc{file=\"Ims\" line=298};"});
    // Thrown and caught by value, the whole chain comes along.
    try {
        throw Exception(logSource("Top", 1), outer);
    } catch (const Exception& e) {
        ASSERT_EQ(e.nested().size(), 1u);
        ASSERT_EQ(e.nested().front().nested().size(), 1u);
        EXPECT_EQ(e.nested().front().nested().front().sources().front(), " @logsrc{file=\"Ims\" line=298};");
    }
}

TEST(CorelibException, ACopyReadsItsParametersFromTheFirst) {
    ParamStream params;
    params << 1 << 2;
    auto original = std::make_unique<Exception>("@x{y};", logSource("f", 3), params);
    std::int32_t value = 0;
    // Leaves the original with its first parameter already read, so a copy that took over the
    // position would start at 2.
    original->parameters() >> value;
    ASSERT_EQ(value, 1);
    const Exception copy(*original);
    // The original is destroyed before the copy is read, so the copy must own its parameters.
    original.reset();
    ParamStream copied = copy.parameters();
    copied >> value;
    EXPECT_EQ(value, 1);
    copied >> value;
    EXPECT_EQ(value, 2);
    EXPECT_EQ(copy.sources().size(), 1u);
}

}  // namespace
