// The renderer of the dialect: a tree of sql/ast.h written back as one line
// of text, keywords in upper case, names quoted where they must be, and
// operands in parentheses where the precedence table needs them.
#pragma once

#include <string>

#include "sql/ast.h"

namespace korvane::sql {

std::string render(const Statement& statement);
std::string render(const Expr& expr);

// The tree's structure as text, for comparing two trees: every composite form
// in braces, no parenthesis. Two trees that differ only in the parentheses
// they hold give the same text.
std::string render_grouped(const Expr& expr);

}  // namespace korvane::sql
