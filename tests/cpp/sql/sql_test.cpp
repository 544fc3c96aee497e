/*
 * Checks the SQL parser, renderer and word tests against each other, mostly through tables of
 * input and expected text. Most tests go through round_trip, which parses a text, renders it, then
 * parses and renders that result again, so a table row checks both the exact wording and its
 * stability. Refusals come back from the same helper as a string with an "error: " prefix, which
 * lets good and bad input share one kind of table. The last tests skip the parser: they call the
 * identifier predicates directly, or build expression trees by hand to see which parentheses the
 * renderer adds by itself.
 */
#include "sql/parser.h"
#include "sql/render.h"
#include "sql/words.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

namespace korvane::sql {
namespace {

// The rendering of every statement of the text, joined by "; ", or the parse
// error's message; rendering must be stable when its own output is parsed again.
std::string round_trip(const std::string& text) {
  // The source is parsed whole: one bad statement makes the complete text an error, so no partial
  // rendering is returned.
  auto parsed = parse_statements(text);
  // A refusal becomes an ordinary string and ends the check here, as there is no rendering to
  // parse again. Tests that expect success therefore fail with the parser's message in the diff.
  if (!parsed.ok()) return "error: " + parsed.error().message;
  std::string out;
  for (const auto& statement : *parsed) {
    // Testing for empty output puts the separator only between statements: two statements give
    // "SELECT 1; SELECT 2", with nothing before the first or after the last.
    if (!out.empty()) out += "; ";
    out += render(statement);
  }
  // The second parse reads the rendering, not the source. An empty rendering is valid here too: it
  // parses to zero statements and renders to an empty string again.
  auto again = parse_statements(out);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used in
  // a function that returns a string. The test goes on after a failure, hence the guard that
  // follows.
  EXPECT_TRUE(again.ok()) << out;
  if (again.ok()) {
    std::string twice;
    for (const auto& statement : *again) {
      if (!twice.empty()) twice += "; ";
      twice += render(statement);
    }
    // Compared with the first rendering, since the source need not be in canonical form: "SELECT
    // a>1" gives "SELECT a > 1", and it is the latter that has to reproduce itself. The source is
    // streamed only to identify the failing row.
    EXPECT_EQ(twice, out) << text;
  }
  // The first rendering is returned even when the second pass failed, so the caller's own
  // comparison still runs and reports separately.
  return out;
}

// One table row. What expected holds depends on the test's loop: an expression without its "SELECT
// ", a full rendering, or an error message without its "error: " prefix.
struct Case {
  std::string input, expected;
};

// Parentheses in the source are kept, needed or not: "((((a))))" comes back with four pairs. The
// renderer adds a pair where the source relied on grouping it does not leave implicit, so "a = b =
// c" becomes "(a = b) = c". Only keywords change case; function names, type names and number
// spellings such as "007" or "2E-3" stay as written.
TEST(SqlExpression, RendersWithKeywordsInUpperCaseAndEveryParenthesisWritten) {
  // Rows hold bare expressions. White space and comments are normalised away, and a type's
  // arguments lose the space after the comma: decimal(10, 2) becomes decimal(10,2). In "x between
  // 1 and 2 and y" the first AND belongs to BETWEEN and the second is the logical operator, which
  // is why a logical AND used as a bound has to stand in parentheses.
  const Case cases[] = {
      {"a>1", "a > 1"},
      {"a = 1 and b = 2 or c = 3", "a = 1 AND b = 2 OR c = 3"},
      {"a = 1 and (b = 2 or c = 3)", "a = 1 AND (b = 2 OR c = 3)"},
      {"(a = 1 and b = 2) or c = 3", "(a = 1 AND b = 2) OR c = 3"},
      {"((((a))))", "((((a))))"},
      {"(a + b) * c", "(a + b) * c"},
      {"a + (b * c)", "a + (b * c)"},
      {"a - (b - c)", "a - (b - c)"},
      {"(a - b) - c", "(a - b) - c"},
      {"a / (b * c) % d", "a / (b * c) % d"},
      {"a || (b || c)", "a || (b || c)"},
      {"a || b + 1", "a || b + 1"},
      {"(a || b) + 1", "(a || b) + 1"},
      {"a = b = c", "(a = b) = c"},
      {"a = (b = c)", "a = (b = c)"},
      {"a != b AND a <> c AND a <= b AND a >= b AND a < b", "a != b AND a <> c AND a <= b AND a >= b AND a < b"},
      {"not a = 1", "NOT a = 1"},
      {"(not a) = 1", "(NOT a) = 1"},
      {"not (a and b)", "NOT (a AND b)"},
      {"not not a and b", "NOT NOT a AND b"},
      {"- -1", "- -1"},
      {"-(-1)", "-(-1)"},
      {"-(+a)", "-(+a)"},
      {"-(a + b)", "-(a + b)"},
      {"-a * b", "-a * b"},
      {"a * -b", "a * -b"},
      {"a - -b", "a - -b"},
      {"a is not null", "a IS NOT NULL"},
      {"a = b is true", "a = b IS TRUE"},
      {"(a is null) = false", "(a IS NULL) = FALSE"},
      {"a is false is not true", "(a IS FALSE) IS NOT TRUE"},
      {"not a is null", "NOT a IS NULL"},
      {"x not in (1, 2.5, 'a', y + 1)", "x NOT IN (1, 2.5, 'a', y + 1)"},
      {"x in ((1 = 1) or z)", "x IN ((1 = 1) OR z)"},
      {"x between 1 and 2 and y", "x BETWEEN 1 AND 2 AND y"},
      {"x between (1 and 2) and 3", "x BETWEEN (1 AND 2) AND 3"},
      {"x not between a + 1 and b || 'c'", "x NOT BETWEEN a + 1 AND b || 'c'"},
      {"(x between 1 and 2) = true", "(x BETWEEN 1 AND 2) = TRUE"},
      {"x between 1 and (2 = y)", "x BETWEEN 1 AND (2 = y)"},
      {"name like 'a%' escape '!'", "name LIKE 'a%' ESCAPE '!'"},
      {"name not ilike '%X'", "name NOT ILIKE '%X'"},
      {"a like (b = c)", "a LIKE (b = c)"},
      {"case when a > 1 then 'x' when a is null then 'y' else 'z' end",
       "CASE WHEN a > 1 THEN 'x' WHEN a IS NULL THEN 'y' ELSE 'z' END"},
      {"case a + 1 when 1 then b or c end = d", "CASE a + 1 WHEN 1 THEN b OR c END = d"},
      {"cast(a as decimal(10, 2)) > 1.5e3", "CAST(a AS decimal(10,2)) > 1.5e3"},
      {"CAST(ts AS TIMESTAMP(3) WITH TIME ZONE)", "CAST(ts AS TIMESTAMP(3) WITH TIME ZONE)"},
      {"cast(a or b as boolean)", "CAST(a OR b AS boolean)"},
      {"count(*) > 0", "count(*) > 0"},
      {"count(distinct a, b)", "count(DISTINCT a, b)"},
      {"Coalesce(a, b + 1, 0)", "Coalesce(a, b + 1, 0)"},
      {"now() < s.f(x)", "now() < s.f(x)"},
      {"\"my fn\"(1)", "\"my fn\"(1)"},
      {"t.a.b = \"x\"\"y\"", "t.a.b = \"x\"\"y\""},
      {"\"select\" = \"Amount\"", "\"select\" = \"Amount\""},
      {"\"\" = 1", "\"\" = 1"},
      {"'it''s' = s", "'it''s' = s"},
      {"'' = ''''", "'' = ''''"},
      {"a = 1 -- the rest is a comment", "a = 1"},
      {"a /* inline */ = /**/1", "a = 1"},
      {"a\n=\t1\r\n", "a = 1"},
      {"caf\xC3\xA9 = '\xC3\xBC\xF0\x9F\x98\x80'", "caf\xC3\xA9 = '\xC3\xBC\xF0\x9F\x98\x80'"},
      {"true and null or false", "TRUE AND NULL OR FALSE"},
      {".5 + 1. + 2E-3 + 007", ".5 + 1. + 2E-3 + 007"},
      {"a % 2 = 0", "a % 2 = 0"},
  };
  // The expression is put behind "SELECT " on both sides because the parser entry point takes
  // statements. EXPECT lets the loop go through the remaining rows after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(round_trip("SELECT " + c.input), "SELECT " + c.expected) << c.input;
}

// One row per construct of the expression grammar, with its exact rendering.
TEST(SqlExpression, EachConstructRendersToOneCanonicalText) {
  // Several rows pin how far an operator reaches. Prefix ~ takes a whole sum, so "~a + b" becomes
  // "~(a + b)", but it stops at an operator of its own level, so "~a || b" is unchanged. Words
  // such as date and interval start a typed literal only when a string follows; in "date = 1" they
  // are plain names. Calls and ARRAY constructors get parentheses before a subscript: "f(x)[1]"
  // becomes "(f(x))[1]".
  const Case cases[] = {
      // typed literals
      {"d > date '2024-01-01'", "d > DATE '2024-01-01'"},
      {"TIME '12:30:00'", "TIME '12:30:00'"},
      {"timestamp '2024-01-01 00:00:00' <= t", "TIMESTAMP '2024-01-01 00:00:00' <= t"},
      {"date $$2024-01-01$$", "DATE '2024-01-01'"},
      {"interval '1' day", "INTERVAL '1' DAY"},
      {"INTERVAL '1-2' year to month", "INTERVAL '1-2' YEAR TO MONTH"},
      {"INTERVAL '10' HOUR(2)", "INTERVAL '10' HOUR(2)"},
      {"INTERVAL '1 02:03:04.5' DAY TO SECOND(3)", "INTERVAL '1 02:03:04.5' DAY TO SECOND(3)"},
      {"INTERVAL '1.5' SECOND(2, 3)", "INTERVAL '1.5' SECOND(2,3)"},
      {"interval '3 days'", "INTERVAL '3 days'"},
      {"t + INTERVAL '1' week < now()", "t + INTERVAL '1' WEEK < now()"},
      {"date = 1 and interval > time", "date = 1 AND interval > time"},
      // casts
      {"cast(a as varchar(10))", "CAST(a AS varchar(10))"},
      {"CAST(a AS INT[])", "CAST(a AS INT[])"},
      {"CAST(a AS decimal(10, 2)[3][])", "CAST(a AS decimal(10,2)[3][])"},
      {"a::int = 1", "a::int = 1"},
      {"a :: decimal(10, 2) > 1", "a::decimal(10,2) > 1"},
      {"a::text[]", "a::text[]"},
      {"a::double precision", "a::double precision"},
      {"a::character varying(5)", "a::character varying(5)"},
      {"a::timestamp(3) with time zone", "a::timestamp(3) with time zone"},
      {"a::int::text", "a::int::text"},
      {"-a::int", "-a::int"},
      {"(-a)::int", "(-a)::int"},
      {"(a + b)::int", "(a + b)::int"},
      {"null::int", "NULL::int"},
      // keyword forms of functions
      {"extract(year from d) = 2024", "EXTRACT(YEAR FROM d) = 2024"},
      {"EXTRACT(epoch FROM t - s)", "EXTRACT(EPOCH FROM t - s)"},
      {"substring(s from 2 for 3)", "SUBSTRING(s FROM 2 FOR 3)"},
      {"SUBSTRING(s FROM a + 1)", "SUBSTRING(s FROM a + 1)"},
      {"substring(s for 3)", "SUBSTRING(s FOR 3)"},
      {"substring(s, 2, 3)", "substring(s, 2, 3)"},
      {"position('a' in s) > 0", "POSITION('a' IN s) > 0"},
      {"POSITION(a || b IN c)", "POSITION(a || b IN c)"},
      {"position((a in (1)) in c)", "POSITION((a IN (1)) IN c)"},
      {"trim(both 'x' from s)", "TRIM(BOTH 'x' FROM s)"},
      {"TRIM(leading FROM s)", "TRIM(LEADING FROM s)"},
      {"TRIM(trailing ' ' FROM s)", "TRIM(TRAILING ' ' FROM s)"},
      {"trim('x' from s)", "TRIM('x' FROM s)"},
      {"trim(from s)", "TRIM(FROM s)"},
      {"trim(s)", "trim(s)"},
      {"trim(s, 'x')", "trim(s, 'x')"},
      {"overlay(s placing 'ab' from 2 for 3)", "OVERLAY(s PLACING 'ab' FROM 2 FOR 3)"},
      {"OVERLAY(s PLACING 'ab' FROM 2)", "OVERLAY(s PLACING 'ab' FROM 2)"},
      {"ceil(t to day)", "CEIL(t TO DAY)"},
      {"floor(t to hour) < t", "FLOOR(t TO HOUR) < t"},
      {"ceil(x) + floor(x)", "ceil(x) + floor(x)"},
      {"\"extract\"(a) + s.trim(b)", "\"extract\"(a) + s.trim(b)"},
      // subqueries
      {"a in (select b from t)", "a IN (SELECT b FROM t)"},
      {"a not in (select b from s.t where c > 1 limit 5)", "a NOT IN (SELECT b FROM s.t WHERE c > 1 LIMIT 5)"},
      {"a in (select 1 union select 2)", "a IN (SELECT 1 UNION SELECT 2)"},
      {"a in ((select 1), 2)", "a IN ((SELECT 1), 2)"},
      {"exists (select 1 from t where t.id = id)", "EXISTS (SELECT 1 FROM t WHERE t.id = id)"},
      {"not exists (select * from t)", "NOT EXISTS (SELECT * FROM t)"},
      {"(select max(b) from t) < a", "(SELECT max(b) FROM t) < a"},
      {"a = ((select 1))", "a = ((SELECT 1))"},
      {"a in (select x from t where x in (select y from u))", "a IN (SELECT x FROM t WHERE x IN (SELECT y FROM u))"},
      {"a = any (select b from t)", "a = ANY (SELECT b FROM t)"},
      {"a > all (select b from t)", "a > ALL (SELECT b FROM t)"},
      {"a <> some (select b from t)", "a <> SOME (SELECT b FROM t)"},
      {"a = any (arr)", "a = ANY (arr)"},
      {"a <= all (b || c) and d", "a <= ALL (b || c) AND d"},
      // IS forms
      {"a is distinct from b", "a IS DISTINCT FROM b"},
      {"a is not distinct from b + 1", "a IS NOT DISTINCT FROM b + 1"},
      {"a is distinct from (b is null)", "a IS DISTINCT FROM (b IS NULL)"},
      {"(a = b) is not distinct from c", "(a = b) IS NOT DISTINCT FROM c"},
      {"a is unknown or b is not unknown", "a IS UNKNOWN OR b IS NOT UNKNOWN"},
      {"a is true and b is not false and c is null", "a IS TRUE AND b IS NOT FALSE AND c IS NULL"},
      // predicates
      {"a not between 1 and 2", "a NOT BETWEEN 1 AND 2"},
      {"s like 'a%' and s not like 'b%'", "s LIKE 'a%' AND s NOT LIKE 'b%'"},
      {"s ilike 'a' escape '!'", "s ILIKE 'a' ESCAPE '!'"},
      {"s similar to 'a%' escape '#'", "s SIMILAR TO 'a%' ESCAPE '#'"},
      {"s not similar to '(a|b)%'", "s NOT SIMILAR TO '(a|b)%'"},
      {"similar similar to similar", "similar SIMILAR TO similar"},
      {"case when a then 1 end", "CASE WHEN a THEN 1 END"},
      // COLLATE, subscripts, fields
      {"name collate \"de_DE\" = 'x'", "name COLLATE \"de_DE\" = 'x'"},
      {"a || b collate pg_catalog.\"C\"", "a || b COLLATE pg_catalog.\"C\""},
      {"(a || b) collate c", "(a || b) COLLATE c"},
      {"a::text collate c", "a::text COLLATE c"},
      {"a[1] = 2", "a[1] = 2"},
      {"a[1:2]", "a[1:2]"},
      {"a[:2] || a[1:] || a[:]", "a[:2] || a[1:] || a[:]"},
      {"a[i + 1][2]", "a[i + 1][2]"},
      {"t.a[1].b", "t.a[1].b"},
      {"(a::int[])[1]", "(a::int[])[1]"},
      {"f(x)[1]", "(f(x))[1]"},
      {"(a).b", "(a).b"},
      {"(t.a).\"B c\"", "(t.a).\"B c\""},
      {"f(x).y.z", "(f(x)).y.z"},
      {"(a + b).c", "(a + b).c"},
      {"(1).a", "(1).a"},
      {"(a collate c).b", "(a COLLATE c).b"},
      {"(-a)[1]", "(-a)[1]"},
      // strings and numbers
      {"x'0aFF'", "X'0aFF'"},
      {"b'0101' = B''", "B'0101' = B''"},
      {"n'caf\xC3\xA9'", "N'caf\xC3\xA9'"},
      {"e'a\\nb'", "E'a\\nb'"},
      {"E'it\\'s'", "E'it''s'"},
      {"e'a''b\\\\'", "E'a''b\\\\'"},
      {"$$it's$$", "'it''s'"},
      {"$tag$a $$ b$tag$", "'a $$ b'"},
      {"$$$$", "''"},
      {"1.5e3 + .5 + .5e-1 + 2E-3 + 1e+10 + 1.", "1.5e3 + .5 + .5e-1 + 2E-3 + 1e+10 + 1."},
      // calls
      {"count(distinct a) filter (where a > 0)", "count(DISTINCT a) FILTER (WHERE a > 0)"},
      {"sum(x) over (partition by a, b order by c desc nulls last, d rows between unbounded preceding and current "
       "row)",
       "sum(x) OVER (PARTITION BY a, b ORDER BY c DESC NULLS LAST, d ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT "
       "ROW)"},
      {"rank() over ()", "rank() OVER ()"},
      {"avg(x) over w", "avg(x) OVER w"},
      {"lag(x) over (order by t asc nulls first range 3 preceding)",
       "lag(x) OVER (ORDER BY t ASC NULLS FIRST RANGE 3 PRECEDING)"},
      {"sum(x) over (groups between 1 following and unbounded following)",
       "sum(x) OVER (GROUPS BETWEEN 1 FOLLOWING AND UNBOUNDED FOLLOWING)"},
      {"count(*) filter (where a) over (partition by b)", "count(*) FILTER (WHERE a) OVER (PARTITION BY b)"},
      {"f(x) = filter", "f(x) = filter"},
      {"sum(x) over (rows (unbounded) preceding)", "sum(x) OVER (ROWS (unbounded) PRECEDING)"},
      {"sum(x) over (rows unbounded + 1 following)", "sum(x) OVER (ROWS unbounded + 1 FOLLOWING)"},
      {"ceil((interval '1' day) to hour)", "CEIL((INTERVAL '1' DAY) TO HOUR)"},
      {"ceil(interval '1' day to hour)", "ceil(INTERVAL '1' DAY TO HOUR)"},
      // operators and their precedence
      {"a + b - c * d / e % f", "a + b - c * d / e % f"},
      {"a & b | c # d", "a & b | c # d"},
      {"(a | b) & c", "(a | b) & c"},
      {"a | (b # c)", "a | (b # c)"},
      {"a # (b | c)", "a # (b | c)"},
      {"a # (b # c)", "a # (b # c)"},
      {"a << 2 + 1", "a << 2 + 1"},
      {"(a << 2) + 1", "(a << 2) + 1"},
      {"a<<b>>c", "a << b >> c"},
      {"a & b << c", "a & b << c"},
      {"(a & b) << c", "(a & b) << c"},
      {"~a & ~(~b)", "~a & ~(~b)"},
      {"~(a & b)", "~(a & b)"},
      {"a || b | c", "a || b | c"},
      {"(a || b) | c", "(a || b) | c"},
      {"a | b = c & d", "a | b = c & d"},
      {"(a = b) | c", "(a = b) | c"},
      {"x between a | b and c", "x BETWEEN a | b AND c"},
      {"a = b or not c and d <> e", "a = b OR NOT c AND d <> e"},
      // one level for every other operator, prefix ~ included
      {"a & b | c", "a & b | c"},
      {"~a + b", "~(a + b)"},
      {"a * ~b + c", "a * (~(b + c))"},
      {"~a || b", "~a || b"},
      {"~ -a", "~ -a"},
      {"- -a", "- -a"},
      {"+ ~a", "+(~a)"},
      {"-a collate c", "-a COLLATE c"},
      {"a || b collate c at time zone 'UTC'", "a || b COLLATE c AT TIME ZONE 'UTC'"},
      {"a is null = b", "(a IS NULL) = b"},
      {"a like b in (true)", "(a LIKE b) IN (TRUE)"},
      {"a between b collate c and d", "a BETWEEN (b COLLATE c) AND d"},
      {"position(a collate c in b at time zone z)", "POSITION((a COLLATE c) IN (b AT TIME ZONE z))"},
      // constructs of the server's reading
      {"ts at time zone 'UTC' > t", "ts AT TIME ZONE 'UTC' > t"},
      {"a = any(array[1, 2]) and b <> all (array[])", "a = ANY (ARRAY[1, 2]) AND b <> ALL (ARRAY[])"},
      {"array[[1], [2]][1][1:2]", "(ARRAY[[1], [2]])[1][1:2]"},
      {"(array[1])[1]", "(ARRAY[1])[1]"},
      {"a not between symmetric 1 and 2", "a NOT BETWEEN SYMMETRIC 1 AND 2"},
      {"s ~ 'x' or s ~* 'y' or s !~ 'z' or s !~* 'w'", "s ~ 'x' OR s ~* 'y' OR s !~ 'z' OR s !~* 'w'"},
      {"j->'k'->>'l' = v", "j -> 'k' ->> 'l' = v"},
      {"a<-1 and b=-1 and c*-1>=-2", "a < -1 AND b = -1 AND c * -1 >= -2"},
      // lexed as the server lexes
      {"U&'\\0041\\+01F600' || u&\"d\\0061t\"", "'A\xF0\x9F\x98\x80' || \"dat\""},
      {"U&'\\D83D\\DE00'", "'\xF0\x9F\x98\x80'"},
      {"U&'!0041!!\\' uescape '!'", "E'A!\\\\'"},
      {"U&\"a\"\"b\" /* c */ UESCAPE '#'", "\"a\"\"b\""},
      {"a$b = date$x$1$x$", "a$b = date$x$1$x$"},
      {"a = 1 /* /* */ or true --*/", "a = 1"},
      {"a = 1 -- x\r or true", "a = 1 OR TRUE"},
      {"a\v=\f1", "a = 1"},
      // strings a backslash cannot end elsewhere
      {"'a\\b'", "E'a\\\\b'"},
      {"$$\\'$$", "E'\\\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip("SELECT " + c.input), "SELECT " + c.expected) << c.input;
}

// Optional words are treated in two ways: a missing AS before an alias is added, so "d e" becomes
// "d AS e", while DISTINCT and ALL appear only if the source had them. Empty statements between
// semicolons vanish, so ";;select 1;;" renders as one statement and an empty text as none.
TEST(SqlStatement, RendersEveryClauseInOrder) {
  const Case cases[] = {
      {"select distinct a, b as c, d e from ns.t, u where x limit 5",
       "SELECT DISTINCT a, b AS c, d AS e FROM ns.t, u WHERE x LIMIT 5"},
      {"select all * from t", "SELECT ALL * FROM t"},
      {"select t.*, \"a b\".* from t", "SELECT t.*, \"a b\".* FROM t"},
      {"select a as \"from\" from \"where\".\"order\"", "SELECT a AS \"from\" FROM \"where\".\"order\""},
      {"select 1 union all select 2 except select 3 intersect distinct select 4",
       "SELECT 1 UNION ALL SELECT 2 EXCEPT SELECT 3 INTERSECT DISTINCT SELECT 4"},
      {"select 1; select 2", "SELECT 1; SELECT 2"},
      {";;select 1;;", "SELECT 1"},
      {"", ""},
  };
  // Rows are complete statements here, so nothing is put in front of them; this is what allows the
  // empty text and the leading semicolons to be tested.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.expected) << c.input;
}

// A set operation joins its SELECTs into one statement and a semicolon separates statements, so
// three SELECTs in this text make two entries, a Compound followed by a Select.
TEST(SqlStatement, KindOfEachStatement) {
  auto parsed = parse_statements("SELECT 1 UNION SELECT 2; SELECT 3");
  // ASSERT stops the test at this point, because the lines below dereference the result.
  ASSERT_TRUE(parsed.ok());
  // The size has to hold before indexing: reading entry 1 of a shorter vector would be undefined
  // behaviour and not a clean test failure.
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Compound>((*parsed)[0]));
  EXPECT_TRUE(std::holds_alternative<Select>((*parsed)[1]));
}

// Each row pins the exact message of the first problem met, so a change in the order of the
// parser's checks can change the expected text. "SELECT a NOT b" shows this: the expression ends
// after a because no predicate follows NOT, and the complaint is then about the leftover text.
TEST(SqlParse, RefusesWhatItDoesNotUnderstand) {
  // Rows containing a NUL pass an explicit length, since building a std::string from a plain
  // literal stops at the first NUL: "SELECT a", the NUL and "b" make 10 bytes. A parenthesised
  // subquery holds one statement, so a semicolon inside it is reported as a missing ')'. Array
  // elements are either all bracketed or all plain, which is why both mixed orders are refused.
  const Case cases[] = {
      {"SELECT", "expected an expression"},
      {"SELECT a +", "expected an expression"},
      {"SELECT (a", "expected ')'"},
      {"SELECT a)", "unexpected text after the statement"},
      {"SELECT 'abc", "unterminated string literal"},
      {"SELECT 'it''", "unterminated string literal"},
      {"SELECT \"abc", "unterminated quoted identifier"},
      {"SELECT a /* open", "unterminated comment"},
      {"SELECT select", "unexpected keyword select"},
      {"SELECT a.order", "unexpected text after the statement"},
      {"SELECT a IN ()", "expected an expression"},
      {"SELECT 1abc", "invalid number"},
      {"SELECT 1.2.3", "invalid number"},
      {"SELECT a ? b", "unexpected character"},
      {"SELECT a[1", "expected ']'"},
      {"SELECT a[]", "expected an expression"},
      {"SELECT a::", "expected a type"},
      {"SELECT a::select", "expected a type"},
      {"SELECT a |", "expected an expression"},
      {"SELECT a = NOT b", "unexpected keyword NOT"},
      {"SELECT CASE END", "unexpected keyword END"},
      {"SELECT CASE a END", "expected WHEN"},
      {"SELECT CASE WHEN a END", "expected THEN"},
      {"SELECT CAST(a)", "expected AS"},
      {"SELECT CAST(a AS)", "expected a type"},
      {"SELECT CAST(a AS decimal(x))", "expected a number"},
      {"SELECT x IS 5", "expected NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM"},
      {"SELECT x IS DISTINCT b", "expected FROM"},
      {"SELECT a BETWEEN 1", "expected AND"},
      {"SELECT a NOT b", "unexpected text after the statement"},
      {"SELECT count(*, a)", "expected an expression"},
      {"SELECT f(a,)", "expected an expression"},
      {"SELECT a, FROM t", "unexpected keyword FROM"},
      {"SELECT 1 UNION 2", "expected SELECT"},
      {"SELECT a AS", "expected an identifier"},
      {"SELECT 1 SELECT 2", "unexpected text after the statement"},
      {"UPDATE t SET a = 1", "expected SELECT"},
      {"SELECT (SELECT 1", "expected ')'"},
      {"SELECT (SELECT 1; SELECT 2)", "expected ')'"},
      {"SELECT a IN (SELECT 1; DROP TABLE t)", "expected ')'"},
      {"SELECT a = ANY (SELECT 1", "expected ')'"},
      {"SELECT EXISTS (1)", "expected SELECT"},
      {"SELECT EXISTS 1", "expected '('"},
      {"SELECT (DELETE FROM t)", "unexpected keyword DELETE"},
      {"SELECT X'0g'", "invalid hexadecimal string"},
      {"SELECT B'012'", "invalid bit string"},
      {"SELECT E'abc\\'", "unterminated string literal"},
      {"SELECT N'abc", "unterminated string literal"},
      {"SELECT $$abc", "unterminated dollar-quoted string"},
      {"SELECT $a$abc$b$", "unterminated dollar-quoted string"},
      {"SELECT $1", "unexpected character"},
      {"SELECT EXTRACT(YEAR d)", "expected FROM"},
      {"SELECT EXTRACT(FROM d)", "expected FROM"},
      {"SELECT POSITION(a, b)", "expected IN"},
      {"SELECT OVERLAY(s FROM 1)", "expected PLACING"},
      {"SELECT TRIM(BOTH 'x' s)", "expected FROM"},
      {"SELECT SUBSTRING(s FROM)", "expected an expression"},
      {"SELECT CEIL(x TO)", "expected a field"},
      {"SELECT INTERVAL '1' SECOND(x)", "expected a number"},
      {"SELECT CAST(a AS int[x])", "expected ']'"},
      {"SELECT f(x) FILTER (WHERE)", "expected an expression"},
      {"SELECT f(x) OVER (ROWS 1)", "expected FOLLOWING"},
      {"SELECT f(x) OVER (ORDER a)", "expected BY"},
      {"SELECT f(x) OVER (ROWS BETWEEN CURRENT ROW)", "expected AND"},
      {"SELECT a COLLATE", "expected an identifier"},
      {"SELECT (a).order", "unexpected text after the statement"},
      {"SELECT a NOT SIMILAR b", "unexpected text after the statement"},
      {"SELECT '\xFF'", "invalid UTF-8"},
      {"SELECT caf\xC3", "invalid UTF-8"},
      {"SELECT '\xC0\xAF'", "invalid UTF-8"},          // overlong '/'
      {"SELECT '\xED\xA0\x80'", "invalid UTF-8"},      // a surrogate
      {"SELECT '\xF4\x90\x80\x80'", "invalid UTF-8"},  // past U+10FFFF
      {std::string("SELECT a\0b", 10), "unexpected character"},
      // NUL anywhere, and what the server's scanner reads otherwise
      {std::string("SELECT 'a\0b'", 12), "unexpected character"},
      {std::string("SELECT \"a\0\"", 11), "unexpected character"},
      {std::string("SELECT 1 /* \0 */", 17), "unexpected character"},
      {std::string("SELECT 1 -- \0", 14), "unexpected character"},
      {"SELECT a #- b", "unknown operator"},
      {"SELECT a|-b", "unknown operator"},
      {"SELECT ~~a", "unknown operator"},
      {"SELECT a => b", "unknown operator"},
      {"SELECT a ^ b", "unexpected character"},
      {"SELECT a /* /* */", "unterminated comment"},
      {"SELECT x::t.f", "a field of a cast needs parentheses"},
      {"SELECT U&'\\00'", "invalid Unicode escape"},
      {"SELECT U&'\\D800'", "invalid Unicode surrogate pair"},
      {"SELECT U&'\\DC00'", "invalid Unicode surrogate pair"},
      {"SELECT U&'\\0000'", "invalid Unicode escape value"},
      {"SELECT U&'\\+110000'", "invalid Unicode escape value"},
      {"SELECT U&'x' UESCAPE", "expected the escape character after UESCAPE"},
      {"SELECT U&'x' UESCAPE 'a'", "invalid Unicode escape character"},
      {"SELECT U&'x' UESCAPE '!!'", "invalid Unicode escape character"},
      {"SELECT U&\"x", "unterminated quoted identifier"},
      {"SELECT N'\\'", "backslash in a national string"},
      {"SELECT DATE '\\'", "backslash in a typed literal"},
      {"SELECT INTERVAL '1\\' DAY", "backslash in a typed literal"},
      {"SELECT ARRAY[[1], 2]", "expected '['"},
      {"SELECT ARRAY[1, [2]]", "expected an expression"},
      {"SELECT ARRAY[1", "expected ']'"},
      {"SELECT a BETWEEN SYMMETRIC 1", "expected AND"},
      {"SELECT a AT TIME ZONE", "expected an expression"},
  };
  // The whole result is compared, not just searched for the message, so a row also fails if its
  // text is accepted and rendered.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), "error: " + c.expected) << c.input;
}

// Appends the piece the given number of times: repeat(" OR a", 2) is " OR a OR a". Zero or a
// negative count gives an empty string.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Deep input has to come back as an error and not as a stack overflow, which would kill the whole
// test program. Nesting arises in two ways: brackets and prefix words recurse while being read,
// whereas a flat chain such as "a OR a OR a" recurses nowhere in the text but still builds a tree
// one level deeper per operator. Both are covered at 100000 levels.
TEST(SqlParse, DepthIsBoundedWithoutExhaustingTheStack) {
  // Accepted and refused inputs are mixed, so expected carries the full result, "error: "
  // included. The pair with 600 and 400 operators shows that depths add up across a subquery: a
  // chain of 900 passes by itself, yet 600 inside 600 is about 1200 levels and is refused, while
  // 400 inside 400 is about 800 and passes. Raising or lowering the limit means checking these
  // rows against it.
  const Case cases[] = {
      {"SELECT " + repeat("(", 100000) + "a" + repeat(")", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("(", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("NOT ", 100000) + "a", "error: expression nested too deeply"},
      {"SELECT " + repeat("- ", 100000) + "a", "error: expression nested too deeply"},
      {"SELECT " + repeat("f(", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("CASE WHEN ", 100000), "error: expression nested too deeply"},
      {"SELECT a" + repeat(" OR a", 100000), "error: expression nested too deeply"},
      {"SELECT a" + repeat(" + a", 100000), "error: expression nested too deeply"},
      {"SELECT a" + repeat(" IS NULL", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("~ ", 100000) + "a", "error: expression nested too deeply"},
      {"SELECT " + repeat("(SELECT ", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("EXISTS (SELECT ", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("a IN (SELECT ", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("a = ANY (SELECT ", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("a[", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("CAST(", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("EXTRACT(YEAR FROM ", 100000), "error: expression nested too deeply"},
      {"SELECT " + repeat("f() OVER (ORDER BY ", 100000), "error: expression nested too deeply"},
      {"SELECT a" + repeat("::int", 100000), "error: expression nested too deeply"},
      {"SELECT a" + repeat("[1]", 100000), "error: expression nested too deeply"},
      {"SELECT a" + repeat(" COLLATE c", 100000), "error: expression nested too deeply"},
      {"SELECT a" + repeat(" # a", 100000), "error: expression nested too deeply"},
      {"SELECT a" + repeat(" IS DISTINCT FROM a", 100000), "error: expression nested too deeply"},
      // A subquery's own tree counts towards the depth of the expression around it.
      {"SELECT (SELECT (SELECT a" + repeat(" OR a", 600) + ")" + repeat(" OR a", 600) + ")",
       "error: expression nested too deeply"},
      {"SELECT (SELECT (SELECT a" + repeat(" OR a", 400) + ")" + repeat(" OR a", 400) + ")",
       "SELECT (SELECT (SELECT a" + repeat(" OR a", 400) + ")" + repeat(" OR a", 400) + ")"},
      {"SELECT " + repeat("(SELECT ", 90) + "1" + repeat(")", 90),
       "SELECT " + repeat("(SELECT ", 90) + "1" + repeat(")", 90)},
      {"SELECT " + repeat("(", 150) + "a" + repeat(")", 150), "SELECT " + repeat("(", 150) + "a" + repeat(")", 150)},
      {"SELECT " + repeat("NOT ", 150) + "a", "SELECT " + repeat("NOT ", 150) + "a"},
      {"SELECT a" + repeat(" OR a", 900), "SELECT a" + repeat(" OR a", 900)},
  };
  // The row's label is cut to 40 characters because some inputs are more than a million characters
  // long.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.input), c.expected) << c.input.substr(0, 40);
}

TEST(SqlParse, WideInputIsReadInOnePass) {
  // Long lists, names and literals are not nesting: they parse whatever their size.
  const std::string list = "SELECT x IN (1" + repeat(", 1", 200000) + ")";
  // The list has 200001 items, far more than the accepted nesting depth, so the items must be
  // siblings and must not count as levels. Since round_trip parses twice, slow handling of long
  // lists would show up twice as well.
  EXPECT_EQ(round_trip(list), "SELECT x IN (1" + repeat(", 1", 200000) + ")");
  // Each pair of quotes stands for one quote in the value, so the literal holds 500000 quotes and
  // none of them may be taken for the end of the string.
  const std::string quotes = "SELECT '" + repeat("''", 500000) + "'";
  // The input is already in canonical form, so it serves as its own expected value.
  EXPECT_EQ(round_trip(quotes), quotes);
  // One column name of 100001 parts. The dots extend a single name and do not nest, unlike a field
  // access on a parenthesised expression.
  const std::string name = "SELECT a" + repeat(".a", 100000);
  EXPECT_EQ(round_trip(name), name);
}

// The seeds of the fuzz target: each is a statement or a scan filter, and
// each renders to a text that parses again to the same rendering.
TEST(SqlParse, FuzzSeedsRenderStably) {
  // Counts the seeds read, for the check after the loop.
  std::size_t seen = 0;
  // The directory comes from a macro that must be defined when the test is compiled. The iterator
  // does not enter subdirectories, gives entries in no fixed order, and throws if the directory
  // cannot be opened.
  for (const auto& entry : std::filesystem::directory_iterator(KORVANE_SQL_CORPUS)) {
    // Binary mode keeps the bytes as stored; text mode could translate line ends on some
    // platforms, and carriage returns matter to the lexer.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator are required: without them the line would
    // declare a function named text instead of a string.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A seed may be either kind, so first find out whether it stands as a statement by itself.
    const bool statement = parse_statements(text).ok();
    // Tried as a filter by making it a select item. This also runs for seeds that are statements,
    // where an error string is harmless because the next check accepts either reading.
    const std::string as_filter = round_trip("SELECT " + text);
    // Searching backwards from position 0 can only match at the very start, so this asks whether
    // the result begins with the error prefix. The seed fails only if both readings were refused.
    EXPECT_TRUE(statement || as_filter.rfind("error: ", 0) != 0) << entry.path() << ": " << as_filter;
    // The return value is dropped on purpose: there is no expected text for a seed, and the
    // stability checks inside round_trip report by themselves.
    if (statement) round_trip(text);
    ++seen;
  }
  // Guards against a test that passes without checking anything: an empty or wrong directory would
  // leave the loop with no failures.
  EXPECT_GE(seen, 18u);
}

// The two predicates answer separate questions. The first looks at the characters alone, so
// "select" is simple as well as reserved; the second ignores letter case and matches whole words,
// so "Order" is reserved and "selects" is not. Simple is narrower than what the parser reads
// unquoted: a name with an accented letter is not simple, though the expression tests accept one
// bare.
TEST(SqlIdentifier, SimpleAndReservedWords) {
  // Local row type, as each text needs two independent answers. Words such as date, over and
  // filter are expected to be unreserved, which agrees with the parser rows that use date and
  // filter as plain names.
  struct IdCase {
    std::string text;
    bool simple, reserved;
  } cases[] = {
      {"amount", true, false},  {"_x1", true, false},          {"ABC1", true, false},    {"_", true, false},
      {"", false, false},       {"1a", false, false},          {"a b", false, false},    {"a-b", false, false},
      {"a.b", false, false},    {"caf\xC3\xA9", false, false}, {"*", false, false},      {"select", true, true},
      {"Order", true, true},    {"wHeRe", true, true},         {"null", true, true},     {"ilike", true, true},
      {"selects", true, false}, {"left", true, false},         {"some", true, true},     {"Collate", true, true},
      {"both", true, true},     {"leading", true, true},       {"trailing", true, true}, {"date", true, false},
      {"over", true, false},    {"filter", true, false},
  };
  for (const auto& c : cases) {
    // Both answers are checked for every row, so one wrong answer does not hide the other.
    EXPECT_EQ(is_simple_identifier(c.text), c.simple) << c.text;
    EXPECT_EQ(is_reserved_word(c.text), c.reserved) << c.text;
  }
}

// Trees from the parser carry the parentheses the source had; these trees carry none. The renderer
// alone must then add what is needed for its text to be read back with the same structure, and
// nothing beyond that.
TEST(SqlRender, TreesBuiltInCodeGetTheParenthesesTheyNeed) {
  // The helpers return owning pointers, because a node owns its operands. A subtree can therefore
  // be used only once: after being moved into a parent, its variable is null.
  auto col = [](std::string n) { return std::make_unique<Expr>(Expr{Column{{Ident{std::move(n)}}}}); };
  auto bin = [](BinaryOp op, ExprPtr l, ExprPtr r) {
    return std::make_unique<Expr>(Expr{Binary{op, std::move(l), std::move(r)}});
  };
  auto sum = bin(BinaryOp::Plus, col("a"), col("b"));
  // Without the added pair the text would be "a + b * c", which multiplies b by c first.
  EXPECT_EQ(render(*bin(BinaryOp::Multiply, std::move(sum), col("c"))), "(a + b) * c");
  auto cmp = bin(BinaryOp::Eq, col("a"), col("b"));
  auto neg = std::make_unique<Expr>(Expr{Unary{UnaryOp::Minus, std::move(cmp)}});
  // Minus binds tighter than the comparison, so "-a = b" would negate only a.
  EXPECT_EQ(render(*neg), "-(a = b)");
  // The second member marks an identifier as quoted. The mark is honoured even for x, which could
  // stand bare, and quotes inside a name are doubled.
  auto quoted = std::make_unique<Expr>(Expr{Column{{Ident{"x", true}, Ident{"he said \"hi\"", true}}}});
  EXPECT_EQ(render(*quoted), "\"x\".\"he said \"\"hi\"\"\"");

  // Postfix forms over operands that would otherwise read as something else.
  auto field = std::make_unique<Expr>(Expr{FieldAccess{col("a"), Ident{"b"}}});
  // A bare "a.b" would be read as one column name with two parts, not as field b of the value a.
  EXPECT_EQ(render(*field), "(a).b");
  // The flag selects the "::" spelling over CAST(... AS ...).
  auto cast = std::make_unique<Expr>(Expr{Cast{col("a"), "int", true}});
  auto item = std::make_unique<Expr>(Expr{Number{"1"}});
  // With no second bound and the flag off, a single index is written, without a colon.
  auto subscript = std::make_unique<Expr>(Expr{Subscript{std::move(cast), std::move(item), nullptr, false}});
  // Without the parentheses, "a::int[1]" would take the brackets as part of the type, as happens
  // in "a::text[]".
  EXPECT_EQ(render(*subscript), "(a::int)[1]");
  auto unary = [](UnaryOp op, ExprPtr e) { return std::make_unique<Expr>(Expr{Unary{op, std::move(e)}}); };
  // The space keeps the two signs apart: run together they could be read as one operator, and the
  // parser refuses unknown ones.
  EXPECT_EQ(render(*unary(UnaryOp::BitwiseNot, unary(UnaryOp::Minus, col("a")))), "~ -a");
  // Here the space is vital, since "--a" would start a comment and swallow the rest of the line.
  EXPECT_EQ(render(*unary(UnaryOp::Minus, unary(UnaryOp::Minus, col("a")))), "- -a");
  // "~~a" is refused as an unknown operator, so the inner operand is put in parentheses.
  EXPECT_EQ(render(*unary(UnaryOp::BitwiseNot, unary(UnaryOp::BitwiseNot, col("a")))), "~(~a)");
  // Prefix ~ reaches over tighter operators, so "~a * b" would be read as ~(a * b).
  EXPECT_EQ(render(*bin(BinaryOp::Multiply, unary(UnaryOp::BitwiseNot, col("a")), col("b"))), "(~a) * b");
  EXPECT_EQ(render(*bin(BinaryOp::Plus, col("a"), unary(UnaryOp::BitwiseNot, col("b")))), "a + (~b)");
  // No parentheses this time: || is on the same level as ~, whereas the + above binds tighter and
  // needs them.
  EXPECT_EQ(render(*bin(BinaryOp::Concat, col("a"), unary(UnaryOp::BitwiseNot, col("b")))), "a || ~b");
  // Comparisons do not chain in rendered text, so even the left-hand one is put in parentheses.
  EXPECT_EQ(render(*bin(BinaryOp::Eq, bin(BinaryOp::Eq, col("a"), col("b")), col("c"))), "(a = b) = c");
  // The value starts with a backslash and a quote, the combination that readers of plain strings
  // disagree on: where a backslash escapes, the string would end early and the rest would be read
  // as SQL.
  auto plain = std::make_unique<Expr>(Expr{String{"\\' OR TRUE --", String::Plain}});
  // The E'' form fixes the meaning of the backslash. It is doubled and the quote is doubled, so
  // the two characters become four and the string ends only at the last quote.
  EXPECT_EQ(render(*plain), "E'\\\\'' OR TRUE --'");
  // A fresh sum is needed because the first was moved into the multiplication.
  auto sum2 = bin(BinaryOp::Plus, col("a"), col("b"));
  // The collation is a list of identifiers, which leaves room for a qualified name such as
  // pg_catalog."C".
  auto collated = std::make_unique<Expr>(Expr{Collate{std::move(sum2), {Ident{"c"}}}});
  // COLLATE binds tighter than +, so without the parentheses it would apply to b alone.
  EXPECT_EQ(render(*collated), "(a + b) COLLATE c");
}

}  // namespace
}  // namespace korvane::sql
