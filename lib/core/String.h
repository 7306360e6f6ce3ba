#pragma once
// The system's own text class: a value type with a small inline buffer, so that the many
// short names, ids and keywords of the daemons live without a heap allocation.
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

class string {
public:
    // Texts of up to kInline - 1 characters stay in the object itself.
    static constexpr int kInline = 24;

    string();
    string(const char* s);  // null gives the empty string
    string(const char* s, int len);
    string(const std::string& s);
    string(std::string_view s);
    explicit string(int value);
    explicit string(long long value);
    explicit string(unsigned value);
    string(const string& other);
    string(string&& other) noexcept;
    ~string();

    string& operator=(const string& other);
    string& operator=(string&& other) noexcept;
    string& operator=(const char* s);

    const char* c_str() const { return onHeap_ ? heap_.text : inline_; }
    const char* data() const { return c_str(); }
    int length() const { return len_; }
    int len() const { return len_; }
    bool empty() const { return len_ == 0; }
    // Room for characters before the text moves (or moves again) to the heap.
    int capacity() const { return onHeap_ ? heap_.capacity : kInline - 1; }
    std::string str() const { return std::string(c_str(), len_); }
    std::string_view view() const { return std::string_view(c_str(), len_); }

    // Character access; an index outside the text gives '\0'.
    char operator[](int i) const { return (i >= 0 && i < len_) ? c_str()[i] : '\0'; }

    string& operator+=(const string& s);
    string& operator+=(const char* s);
    string& operator+=(char c);
    string& append(const char* s, int n);

    // Position of the first occurrence at or after `from`, or -1.
    int find(char c, int from = 0) const;
    int find(const char* s, int from = 0) const;
    // Position of the last occurrence of c, or -1.
    int rfind(char c) const;
    // Up to n characters from pos (n < 0: to the end); positions are clamped to the text.
    string substr(int pos, int n = -1) const;
    bool startsWith(const char* prefix) const;
    bool endsWith(const char* suffix) const;

    void clear();
    string& toLower();
    string& toUpper();
    // Removes blanks (space, tab, newline) at both ends.
    string& trim();

    // printf-style construction.
    static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    // Integer value of the text (strtoll, base 10); 0 when it is not a number.
    long long toLong() const;

private:
    void assign(const char* s, int n);
    void reserve(int n);  // room for n characters plus the terminator

    char* text() { return onHeap_ ? heap_.text : inline_; }
    const char* text() const { return c_str(); }

    // The text is in `inline_` while it fits there, else in a heap buffer with room for
    // `capacity` characters and the terminator: 32 bytes a string, as the model objects hold
    // dozens of them each.
    union {
        char inline_[kInline];
        struct {
            char* text;
            int capacity;
        } heap_;
    };
    int len_;
    bool onHeap_;
};

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);
string operator+(const string& a, char c);

bool operator==(const string& a, const string& b);
bool operator==(const string& a, const char* b);
bool operator==(const char* a, const string& b);
bool operator!=(const string& a, const string& b);
bool operator!=(const string& a, const char* b);
bool operator!=(const char* a, const string& b);
bool operator<(const string& a, const string& b);
bool operator<(const string& a, const char* b);
bool operator<(const char* a, const string& b);
bool operator>(const string& a, const string& b);
bool operator<=(const string& a, const string& b);
bool operator>=(const string& a, const string& b);

std::ostream& operator<<(std::ostream& os, const string& s);

template <>
struct std::hash<::string> {
    size_t operator()(const ::string& s) const noexcept {
        return std::hash<std::string_view>()(s.view());
    }
};
