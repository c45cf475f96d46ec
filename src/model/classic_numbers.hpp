// Numbers in the form every file, row, argument and tool of the program uses ("1.5"), whatever
// locale the process runs in. The window's toolkit sets the user's locale at start, and the C
// library's number reading follows it: under a locale whose decimal point is "٫" (Pashto), the
// JSON parser would read "1.5" as 1.
#pragma once

namespace tarvo {

// While it lives, this thread reads and writes numbers in the "C" locale's form; the thread's
// locale before it is put back afterwards. Cheap: made around each parse of JSON text.
class ClassicNumbers {
public:
    ClassicNumbers();
    ~ClassicNumbers();
    ClassicNumbers(const ClassicNumbers&) = delete;
    ClassicNumbers& operator=(const ClassicNumbers&) = delete;

private:
    void* previous_;  // the thread's locale_t before this one
};

}  // namespace tarvo
