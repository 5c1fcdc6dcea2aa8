#include "executor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>

namespace tabulon::sql {
namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Value to_value(const Datum &d) {
  switch (d.type) {
    case ValueType::Null: return Value::null();
    case ValueType::Integer: return Value::integer(d.integer);
    case ValueType::Text: return Value::text(d.text);
  }
  return Value::null();
}

// A text's truth is that of its leading integer, as SQL engines read it:
// '1abc' is true, 'abc' and '' are false.
bool text_is_true(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (s[i] != '0') return true;
  }
  return false;
}

// -1 unknown (NULL), 0 false, 1 true.
int truth(const Datum &d) {
  switch (d.type) {
    case ValueType::Null: return -1;
    case ValueType::Integer: return d.integer != 0 ? 1 : 0;
    case ValueType::Text: return text_is_true(d.text) ? 1 : 0;
  }
  return -1;
}

// Reads a file's lines in large chunks; a line may hold any byte but '\n',
// and a last line without a newline still counts.
class LineReader {
 public:
  explicit LineReader(FILE *f) : f_(f), buf_(1 << 16) {}

  // False at the end or on a read error (then error() is non-zero).
  bool next(std::string_view *line) {
    for (;;) {
      if (start_ < end_) {
        const char *p = buf_.data() + start_;
        const void *nl = std::memchr(p, '\n', end_ - start_);
        if (nl != nullptr) {
          size_t n = static_cast<size_t>(static_cast<const char *>(nl) - p);
          *line = std::string_view(p, n);
          start_ += n + 1;
          return true;
        }
      }
      if (eof_) {
        if (start_ >= end_) return false;
        *line = std::string_view(buf_.data() + start_, end_ - start_);
        start_ = end_;
        return true;
      }
      fill();
    }
  }
  int error() const { return error_; }
  bool too_long() const { return too_long_; }
  static constexpr size_t kMaxLineBytes = size_t{1} << 30;

 private:
  void fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // A line longer than the buffer; the host takes texts only below 2 GiB.
      if (buf_.size() >= kMaxLineBytes) {
        too_long_ = true;
        eof_ = true;
        start_ = end_ = 0;
        return;
      }
      buf_.resize(buf_.size() * 2);
    }
    size_t n = std::fread(buf_.data() + end_, 1, buf_.size() - end_, f_);
    end_ += n;
    if (n == 0) {
      if (std::ferror(f_)) error_ = errno != 0 ? errno : EIO;
      eof_ = true;
    }
  }

  FILE *f_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool too_long_ = false;
  int error_ = 0;
};

struct FileCloser {
  void operator()(FILE *f) const { std::fclose(f); }
};

struct Node {
  ExprKind kind = ExprKind::Null;
  Datum constant;  // literals
  Value value;     // the same literal as the engine takes it
  int site = -1;   // Call
  CompareOp op = CompareOp::Eq;
  bool negated = false;
  std::string collation;  // Compare: the collation; empty compares bytes
  std::vector<Node> kids;
};

struct OrderKey {
  Node expr;
  int column = -1;  // >= 0: sorts by that result column
  std::string collation;
  bool descending = false;
};

struct SortedRow {
  std::vector<Datum> columns;
  std::vector<Datum> keys;
  std::vector<Value> collated;  // the keys that sort through a collation, ready for it
};

class Program {
 public:
  explicit Program(Connection &conn) : conn_(conn), stmt_(conn) { stmt_.set_top_level(true); }

  bool compile(const SelectStatement &s);
  bool run(const SelectStatement &s, const ExecOptions &options, RowSink &sink);
  const std::string &error() const { return error_; }

 private:
  bool compile_expr(const Expr &e, Node *out);
  bool collation_exists(const std::string &name);
  bool bytewise(const std::string &name) const;
  bool eval(const Node &n, Datum *out);
  bool arg_value(const Node &n, Value *out);
  bool compare(const Datum &a, const Datum &b, const std::string &collation, int *result);
  bool row(RowSink &sink);
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  Connection &conn_;
  Statement stmt_;
  bool has_source_ = false;
  std::vector<Node> columns_;
  std::vector<std::string> names_;
  bool has_where_ = false;
  Node where_;
  std::vector<OrderKey> order_;
  int64_t limit_ = -1;
  int64_t emitted_ = 0;
  std::vector<SortedRow> sorted_;
  std::string_view line_;
  std::vector<Datum> row_;
  std::string error_;
};

// BINARY names the byte order unless the connection registered its own.
bool Program::bytewise(const std::string &name) const {
  return equals_ignore_case(name, "binary") && !conn_.has_collation(name);
}

bool Program::collation_exists(const std::string &name) {
  return conn_.has_collation(name) || bytewise(name);
}

bool Program::compile_expr(const Expr &e, Node *out) {
  out->kind = e.kind;
  switch (e.kind) {
    case ExprKind::Null:
      return true;
    case ExprKind::Integer:
      out->constant = Datum::of_integer(e.integer);
      out->value = Value::integer(e.integer);
      return true;
    case ExprKind::Text:
      out->constant = Datum::of_text(e.text);
      out->value = Value::text(e.text);
      return true;
    case ExprKind::Column:
      if (!has_source_ || !equals_ignore_case(e.text, "line")) {
        return fail("no such column: " + e.text);
      }
      return true;
    default:
      break;
  }
  out->kids.resize(e.args.size());
  for (size_t i = 0; i < e.args.size(); ++i) {
    if (!compile_expr(*e.args[i], &out->kids[i])) return false;
  }
  out->negated = e.negated;
  out->op = e.op;
  if (e.kind == ExprKind::Collate) {
    if (!collation_exists(e.text)) return fail("no such collation sequence: " + e.text);
    out->collation = e.text;
  } else if (e.kind == ExprKind::Compare) {
    // The left operand's COLLATE wins over the right one's.
    for (const auto &arg : e.args) {
      if (arg->kind == ExprKind::Collate) {
        out->collation = bytewise(arg->text) ? std::string() : arg->text;
        break;
      }
    }
  } else if (e.kind == ExprKind::Call) {
    const int nArg = static_cast<int>(e.args.size());
    out->site = stmt_.add_call_site(e.text, nArg);
    if (out->site < 0) {
      std::vector<int> counts;
      for (const RegistrationAttempt &r : conn_.registration_log()) {
        if (r.code == HOST_OK && equals_ignore_case(r.name, e.text) &&
            std::find(counts.begin(), counts.end(), r.nArg) == counts.end()) {
          counts.push_back(r.nArg);
        }
      }
      if (counts.empty()) return fail("no such function: " + e.text);
      std::sort(counts.begin(), counts.end());
      std::string takes;
      for (size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) takes += i + 1 == counts.size() ? " or " : ", ";
        takes += std::to_string(counts[i]);
      }
      return fail("wrong number of arguments to function " + e.text + "(): " +
                  std::to_string(nArg) + " given, it takes " + takes);
    }
  }
  return true;
}

bool Program::compile(const SelectStatement &s) {
  has_source_ = s.source.kind != SourceKind::None;
  columns_.resize(s.columns.size());
  for (size_t i = 0; i < s.columns.size(); ++i) {
    if (!compile_expr(*s.columns[i].expr, &columns_[i])) return false;
    names_.push_back(s.columns[i].name);
  }
  if (s.where) {
    has_where_ = true;
    if (!compile_expr(*s.where, &where_)) return false;
  }
  for (const OrderTerm &t : s.order_by) {
    OrderKey key;
    key.descending = t.descending;
    const Expr *e = t.expr.get();
    if (e->kind == ExprKind::Collate) {
      if (!collation_exists(e->text)) return fail("no such collation sequence: " + e->text);
      key.collation = e->text;
      e = e->args[0].get();
    }
    if (bytewise(key.collation)) key.collation.clear();
    // ORDER BY 2 and ORDER BY alias name result columns.
    if (e->kind == ExprKind::Integer) {
      if (e->integer < 1 || e->integer > static_cast<int64_t>(columns_.size())) {
        return fail("ORDER BY term out of range - should be between 1 and " +
                    std::to_string(columns_.size()));
      }
      key.column = static_cast<int>(e->integer - 1);
    } else if (e->kind == ExprKind::Column) {
      for (size_t i = 0; i < s.columns.size(); ++i) {
        if (equals_ignore_case(s.columns[i].name, e->text)) {
          key.column = static_cast<int>(i);
          break;
        }
      }
    }
    if (key.column < 0 && !compile_expr(*e, &key.expr)) return false;
    order_.push_back(std::move(key));
  }
  limit_ = s.limit;
  return true;
}

bool Program::arg_value(const Node &n, Value *out) {
  switch (n.kind) {
    case ExprKind::Null:
    case ExprKind::Integer:
    case ExprKind::Text:
      *out = n.value;
      return true;
    case ExprKind::Column:
      *out = Value::text(line_);
      return true;
    default: {
      Datum d;
      if (!eval(n, &d)) return false;
      *out = to_value(d);
      return true;
    }
  }
}

bool Program::compare(const Datum &a, const Datum &b, const std::string &collation,
                      int *result) {
  // NULL before integers before texts, as the storage classes order.
  if (a.type != b.type) {
    *result = static_cast<int>(a.type) < static_cast<int>(b.type) ? -1 : 1;
    return true;
  }
  switch (a.type) {
    case ValueType::Null:
      *result = 0;
      return true;
    case ValueType::Integer:
      *result = a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
      return true;
    case ValueType::Text:
      break;
  }
  if (collation.empty()) {
    int c = a.text.compare(b.text);
    *result = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return true;
  }
  if (!conn_.compare(collation, Value::text(a.text), Value::text(b.text), result)) {
    return fail("no such collation sequence: " + collation);
  }
  return true;
}

bool Program::eval(const Node &n, Datum *out) {
  switch (n.kind) {
    case ExprKind::Null:
    case ExprKind::Integer:
    case ExprKind::Text:
      *out = n.constant;
      return true;
    case ExprKind::Column:
      out->type = ValueType::Text;
      out->text.assign(line_.data(), line_.size());
      return true;
    case ExprKind::Collate:
      return eval(n.kids[0], out);
    case ExprKind::Call: {
      std::vector<Value> args(n.kids.size());
      for (size_t i = 0; i < n.kids.size(); ++i) {
        if (!arg_value(n.kids[i], &args[i])) return false;
      }
      CallResult r = stmt_.call(n.site, std::move(args));
      switch (r.kind) {
        case ResultKind::Null:
          *out = Datum::null();
          return true;
        case ResultKind::Integer:
          *out = Datum::of_integer(r.integer);
          return true;
        case ResultKind::Text:
          *out = Datum::of_text(std::move(r.text));
          return true;
        case ResultKind::Error:
          return fail(r.error);
        case ResultKind::NoMem:
          return fail(r.error.empty() ? "out of memory" : r.error);
      }
      return fail("unexpected function result");
    }
    case ExprKind::Compare: {
      Datum a, b;
      if (!eval(n.kids[0], &a) || !eval(n.kids[1], &b)) return false;
      if (a.type == ValueType::Null || b.type == ValueType::Null) {
        *out = Datum::null();
        return true;
      }
      int c = 0;
      if (!compare(a, b, n.collation, &c)) return false;
      bool v = false;
      switch (n.op) {
        case CompareOp::Eq: v = c == 0; break;
        case CompareOp::Ne: v = c != 0; break;
        case CompareOp::Lt: v = c < 0; break;
        case CompareOp::Le: v = c <= 0; break;
        case CompareOp::Gt: v = c > 0; break;
        case CompareOp::Ge: v = c >= 0; break;
      }
      *out = Datum::of_integer(v ? 1 : 0);
      return true;
    }
    case ExprKind::And:
    case ExprKind::Or: {
      // Three-valued logic; the right side is skipped once the left decides.
      const int decisive = n.kind == ExprKind::And ? 0 : 1;
      Datum d;
      if (!eval(n.kids[0], &d)) return false;
      const int l = truth(d);
      if (l == decisive) {
        *out = Datum::of_integer(decisive);
        return true;
      }
      if (!eval(n.kids[1], &d)) return false;
      const int r = truth(d);
      if (r == decisive) {
        *out = Datum::of_integer(decisive);
      } else if (l < 0 || r < 0) {
        *out = Datum::null();
      } else {
        *out = Datum::of_integer(1 - decisive);
      }
      return true;
    }
    case ExprKind::Not: {
      Datum d;
      if (!eval(n.kids[0], &d)) return false;
      const int t = truth(d);
      *out = t < 0 ? Datum::null() : Datum::of_integer(t == 0 ? 1 : 0);
      return true;
    }
    case ExprKind::IsNull: {
      Datum d;
      if (!eval(n.kids[0], &d)) return false;
      *out = Datum::of_integer((d.type == ValueType::Null) != n.negated ? 1 : 0);
      return true;
    }
  }
  return fail("unexpected expression");
}

// Handles one input row; false on an error.
bool Program::row(RowSink &sink) {
  if (has_where_) {
    Datum d;
    if (!eval(where_, &d)) return false;
    if (truth(d) != 1) return true;
  }
  row_.resize(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!eval(columns_[i], &row_[i])) return false;
  }
  if (order_.empty()) {
    sink.row(row_);
    ++emitted_;
    return true;
  }
  SortedRow r;
  r.keys.resize(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) {
    const OrderKey &k = order_[i];
    if (k.column >= 0) {
      r.keys[i] = row_[static_cast<size_t>(k.column)];
    } else if (!eval(k.expr, &r.keys[i])) {
      return false;
    }
    if (!k.collation.empty() && r.keys[i].type == ValueType::Text) {
      // Converted once here rather than at every comparison of the sort.
      r.collated.push_back(Value::text16(utf8_to_utf16(r.keys[i].text)));
    }
  }
  r.columns = row_;
  sorted_.push_back(std::move(r));
  return true;
}

bool Program::run(const SelectStatement &s, const ExecOptions &options, RowSink &sink) {
  sink.columns(names_);
  const bool unlimited = limit_ < 0;
  bool ok = true;
  if (s.source.kind == SourceKind::None) {
    line_ = std::string_view();
    if (unlimited || limit_ > 0 || !order_.empty()) ok = row(sink);
  } else {
    std::unique_ptr<FILE, FileCloser> owned;
    FILE *f = nullptr;
    std::string what;
    if (s.source.kind == SourceKind::Stdin) {
      if (options.stdin_source == nullptr) {
        return fail("FROM stdin: standard input holds the SQL script; give the SQL with -c or in a file");
      }
      f = options.stdin_source;
      what = "standard input";
    } else {
      what = "'" + s.source.path + "'";
      owned.reset(std::fopen(s.source.path.c_str(), "rb"));
      if (!owned) return fail("cannot open " + what + ": " + std::strerror(errno));
      f = owned.get();
    }
    LineReader reader(f);
    std::string_view line;
    while ((!order_.empty() || unlimited || emitted_ < limit_) && reader.next(&line)) {
      line_ = line;
      if (!row(sink)) {
        ok = false;
        break;
      }
    }
    if (f == options.stdin_source) std::clearerr(f);  // a terminal can be read again
    if (ok && reader.too_long()) {
      return fail("cannot read " + what + ": a line is longer than " +
                  std::to_string(LineReader::kMaxLineBytes) + " bytes");
    }
    if (ok && reader.error() != 0) {
      return fail("cannot read " + what + ": " + std::strerror(reader.error()));
    }
  }
  if (!ok || order_.empty()) return ok;

  // Sort row indexes rather than rows; ties keep the input order.
  std::vector<size_t> index(sorted_.size());
  std::iota(index.begin(), index.end(), size_t{0});
  bool sort_ok = true;
  std::stable_sort(index.begin(), index.end(), [&](size_t x, size_t y) {
    const SortedRow &a = sorted_[x];
    const SortedRow &b = sorted_[y];
    size_t ca = 0, cb = 0;  // positions in the collated keys
    for (size_t i = 0; i < order_.size(); ++i) {
      const OrderKey &k = order_[i];
      const Datum &ka = a.keys[i];
      const Datum &kb = b.keys[i];
      const bool va = !k.collation.empty() && ka.type == ValueType::Text;
      const bool vb = !k.collation.empty() && kb.type == ValueType::Text;
      int c = 0;
      if (va && vb) {
        if (!conn_.compare(k.collation, a.collated[ca], b.collated[cb], &c)) sort_ok = false;
      } else if (!compare(ka, kb, std::string(), &c)) {
        sort_ok = false;
      }
      ca += va ? 1 : 0;
      cb += vb ? 1 : 0;
      if (c != 0) return k.descending ? c > 0 : c < 0;
    }
    return false;
  });
  if (!sort_ok) return fail("no such collation sequence");
  size_t n = index.size();
  if (!unlimited) n = std::min(n, static_cast<size_t>(limit_));
  for (size_t i = 0; i < n; ++i) sink.row(sorted_[index[i]].columns);
  return true;
}

void write_message(FILE *err, const std::string &message) {
  std::fputs("Error: ", err);
  std::fwrite(message.data(), 1, message.size(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

}  // namespace

bool execute(Connection &conn, const SelectStatement &stmt, const ExecOptions &options,
             RowSink &sink, std::string *error) {
  try {
    Program program(conn);
    if (!program.compile(stmt) || !program.run(stmt, options, sink)) {
      *error = program.error();
      return false;
    }
    return true;
  } catch (const std::bad_alloc &) {
    // Say, ORDER BY over more rows than memory holds.
    *error = "out of memory";
    return false;
  }
}

void TextSink::columns(const std::vector<std::string> &names) {
  names_ = names;
  header_done_ = false;
}

void TextSink::row(const std::vector<Datum> &values) {
  if (format_.header && !header_done_) {
    header_done_ = true;
    line_.clear();
    for (size_t i = 0; i < names_.size(); ++i) {
      if (i > 0) line_ += format_.separator;
      line_ += names_[i];
    }
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), out_);
  }
  line_.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line_ += format_.separator;
    const Datum &d = values[i];
    switch (d.type) {
      case ValueType::Null: line_ += format_.null_text; break;
      case ValueType::Integer: line_ += std::to_string(d.integer); break;
      case ValueType::Text: line_ += d.text; break;
    }
  }
  line_ += '\n';
  std::fwrite(line_.data(), 1, line_.size(), out_);
}

int run_script(Connection &conn, std::string_view script, const ExecOptions &options,
               const FormatOptions &format, FILE *out, FILE *err) {
  Parser parser(script);
  SelectStatement stmt;
  std::string message;
  int failed = 0;
  for (;;) {
    Parser::Result r = parser.next(&stmt, &message);
    if (r == Parser::Result::End) break;
    bool ok = r == Parser::Result::Statement;
    if (ok) {
      TextSink sink(out, format);
      ok = execute(conn, stmt, options, sink, &message);
    }
    if (!ok) {
      std::fflush(out);  // keep rows and the error in the order they happened
      write_message(err, message);
      ++failed;
    }
  }
  std::fflush(out);
  return failed;
}

}  // namespace tabulon::sql
