#include "startd/machine/StartExpr.h"

#include <cctype>
#include <cstdlib>
#include <strings.h>

namespace startd {

namespace {
struct Parser {
    const std::string& s;
    size_t i = 0;
    const AttrLookup& look;
    bool bad = false;

    void ws() {
        while (i < s.size() && std::isspace((unsigned char)s[i])) ++i;
    }
    bool eat(const char* tok) {
        ws();
        size_t n = std::char_traits<char>::length(tok);
        if (s.compare(i, n, tok) == 0) {
            i += n;
            return true;
        }
        return false;
    }
    double primary() {
        ws();
        if (i >= s.size()) {
            bad = true;
            return 0;
        }
        if (eat("(")) {
            double v = orExpr();
            if (!eat(")")) bad = true;
            return v;
        }
        if (s[i] == '!' && (i + 1 >= s.size() || s[i + 1] != '=')) {
            ++i;
            return primary() != 0 ? 0 : 1;
        }
        if (std::isdigit((unsigned char)s[i]) || s[i] == '-' || s[i] == '.') {
            char* end = nullptr;
            double v = std::strtod(s.c_str() + i, &end);
            if (end == s.c_str() + i) {
                bad = true;
                return 0;
            }
            i = (size_t)(end - s.c_str());
            return v;
        }
        if (std::isalpha((unsigned char)s[i]) || s[i] == '_') {
            size_t b = i;
            while (i < s.size() && (std::isalnum((unsigned char)s[i]) || s[i] == '_')) ++i;
            std::string w = s.substr(b, i - b);
            if (!strcasecmp(w.c_str(), "T") || !strcasecmp(w.c_str(), "TRUE")) return 1;
            if (!strcasecmp(w.c_str(), "F") || !strcasecmp(w.c_str(), "FALSE")) return 0;
            double v = 0;
            if (!look || !look(w, v)) bad = true;
            return v;
        }
        bad = true;
        return 0;
    }
    double cmp() {
        double a = primary();
        ws();
        if (eat("<=")) return a <= primary();
        if (eat(">=")) return a >= primary();
        if (eat("==")) return a == primary();
        if (eat("!=")) return a != primary();
        if (eat("<")) return a < primary();
        if (eat(">")) return a > primary();
        return a;
    }
    double andExpr() {
        double a = cmp();
        while (eat("&&")) {
            double b = cmp();
            a = (a != 0 && b != 0) ? 1 : 0;
        }
        return a;
    }
    double orExpr() {
        double a = andExpr();
        while (eat("||")) {
            double b = andExpr();
            a = (a != 0 || b != 0) ? 1 : 0;
        }
        return a;
    }
};
}  // namespace

int evaluate_bool(const std::string& expr, int& result, const AttrLookup& lookup) {
    Parser p{expr, 0, lookup};
    double v = p.orExpr();
    p.ws();
    if (p.bad || p.i != expr.size()) return -1;
    result = v != 0 ? 1 : 0;
    return 0;
}

}  // namespace startd
