#include "apply/session.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

constexpr std::string_view opt_out = "-- trelvo: no-transaction";

// The words of statements that can end a transaction; a name that holds
// one is taken as a word too, which only costs a check.
constexpr std::array<std::string_view, 5> ending_words = {"commit", "end", "rollback", "abort",
                                                          "prepare"};

// The login session's psql settings, restored after an entry point that
// could change them: every variable and \pset option of psql 15 that
// changes how a script runs or prints (those only an interactive session
// reads are left). Query output is not among them: it goes back to
// standard output at the end of every commit line.
constexpr std::string_view psql_settings[] = {
    "\\set AUTOCOMMIT on",
    "\\set ECHO none",
    "\\set ECHO_HIDDEN off",
    "\\set FETCH_COUNT 0",
    "\\set HIDE_TABLEAM off",
    "\\set HIDE_TOAST_COMPRESSION off",
    "\\set ON_ERROR_ROLLBACK off",
    "\\set ON_ERROR_STOP on",
    "\\set QUIET on",
    "\\set SHOW_ALL_RESULTS on",
    "\\set SHOW_CONTEXT errors",
    "\\set SINGLELINE off",
    "\\set SINGLESTEP off",
    "\\set VERBOSITY default",
    "\\timing off",
    "\\pset border 1",
    "\\pset columns 0",
    "\\pset csv_fieldsep ','",
    "\\pset expanded off",
    "\\pset fieldsep '|'",
    "\\pset footer on",
    "\\pset format aligned",
    "\\pset linestyle ascii",
    "\\pset null ''",
    "\\pset numericlocale off",
    "\\pset pager on",
    "\\pset pager_min_lines 0",
    "\\pset recordsep '\\n'",
    "\\pset tableattr",
    "\\pset title",
    "\\pset tuples_only off",
    "\\pset unicode_border_linestyle single",
    "\\pset unicode_column_linestyle single",
    "\\pset unicode_header_linestyle single",
};

// The server session's state, reset before each row is written: the login
// role and settings, and no prepared statement, cursor, temporary table,
// sequence value, cached plan or LISTEN carried over. DISCARD ALL would
// release the lock too.
constexpr std::string_view server_reset =
    "SET SESSION AUTHORIZATION DEFAULT \\; RESET ROLE \\; RESET ALL \\; DEALLOCATE ALL \\; "
    "CLOSE ALL \\; DISCARD TEMP \\; DISCARD SEQUENCES \\; DISCARD PLANS \\; UNLISTEN * \\; ";

constexpr std::string_view record_table =
    "CREATE TABLE trelvo.migration (name pg_catalog.text PRIMARY KEY)";

// A transaction of our own, for an entry point that ended the one begun or
// ran outside one, without a warning when one is still open.
constexpr std::string_view own_transaction = "SET client_min_messages = error \\; BEGIN \\; ";

// Writes words to path as psql's query output, which \qecho writes to at
// once; kept: path stays the query output after them.
std::string answer_to(const std::string &path, std::string_view words, bool kept) {
  return "\\o " + psql_quoted(path) + " \\qecho " + std::string(words) + (kept ? "" : " \\o");
}

// Lines of ours go to the answer pipe and nowhere else.
std::string answer(const Session &s, std::string_view words) {
  return answer_to(s.answers, words, false);
}

std::string to_answers(const Session &s) {
  return " \\g (format=unaligned tuples_only=on) " + psql_quoted(s.answers) + "\n";
}

// Whether byte reads as itself between single quotes, in psql and in SQL,
// whatever the client encoding (every one psql supports is ASCII's above
// its own bytes) or standard_conforming_strings say.
bool plain(char byte) { return byte >= ' ' && byte <= '~' && byte != '\'' && byte != '\\'; }

// The row of step: its name, in the database's encoding; sent as it is when
// every byte is plain, which is shorter to read, else as UTF-8 hex.
std::string row(const Step &step) {
  if (std::all_of(step.name.begin(), step.name.end(), plain))
    return "'" + step.name + "'";
  return "pg_catalog.convert_from(pg_catalog.decode('" + to_hex(step.name) + "', 'hex'), 'UTF8')";
}

// Whether the answer pipe may stay psql's query output from step's "e" to
// its "x", which saves opening it for each. psql prints a notification the
// session receives with the next statement, ours, to its query output: a
// session that could be listening since the entry point (one that ran
// outside our transaction, or may have ended it) has the pipe opened for
// each answer only. Any other entry point runs in our transaction, where
// a LISTEN takes effect at its commit, along with our UNLISTEN.
bool answers_kept(const Step &step) { return !step.check && !step.entry.outside; }

// Answers letter through s.gate, past which psql goes only when it opened
// the gate before a signal came (after one, the answer waits until psql
// is killed). kept: the gate's file stays psql's query output.
std::string through_gate(const Session &s, std::string_view letter, bool kept) {
  return answer_to(s.gate, letter, kept);
}

// Whether the transaction is the one begun before the entry point.
std::string same_transaction(const Session &s) {
  return "pg_catalog.pg_current_xact_id()::pg_catalog.text OPERATOR(pg_catalog.=) :'" + s.var +
         "xact'";
}

}  // namespace

EntryPoint scan_entry_point(std::string_view text) {
  EntryPoint e;
  const std::size_t first_end = text.find('\n');
  e.outside = text.substr(0, first_end) == opt_out;
  e.backslash = text.find('\\') != std::string_view::npos;
  e.colon = text.find(':') != std::string_view::npos;
  if (e.backslash)
    return e;  // checked whatever its words
  std::string lower(text);
  for (char &c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string_view word : ending_words)
    e.ends = e.ends || lower.find(word) != std::string::npos;
  e.characteristics = lower.find("transaction") != std::string::npos;
  return e;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    hex += digits[static_cast<unsigned char>(c) >> 4];
    hex += digits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

bool from_copy_text(std::string &field) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < field.size(); i++, out++) {
    if (field[i] != '\\') {
      field[out] = field[i];
      continue;
    }
    if (++i == field.size())
      return false;
    static constexpr std::string_view escaped = "\\bfnrtv", meant = "\\\b\f\n\r\t\v";
    const std::size_t which = escaped.find(field[i]);
    if (which == std::string_view::npos)
      return false;
    field[out] = meant[which];
  }
  field.resize(out);
  return true;
}

std::string psql_quoted(std::string_view bytes) {
  std::string quoted = "'";
  for (const char byte : bytes) {
    if (plain(byte))
      quoted += byte;
    else
      quoted.append("\\x").append(to_hex(std::string_view(&byte, 1)));
  }
  quoted += '\'';
  return quoted;
}

Step make_step(std::string name, const EntryPoint &entry, bool &tainted) {
  Step step{std::move(name), entry, false};
  step.entry.backslash = entry.backslash || (tainted && entry.colon);
  step.check = !entry.outside && (step.entry.backslash || entry.ends || tainted);
  tainted = tainted || step.entry.backslash;
  return step;
}

std::string record_query(const Session &s, bool lock) {
  const std::string &v = s.var;
  std::string text;
  if (lock) {
    // Tried outside any transaction, and polled by the caller, so that a
    // waiting run holds no snapshot the holder's migrations would wait for.
    text += "SELECT pg_catalog.pg_try_advisory_lock(" + std::string(lock_key) + ") AS " + v +
            "locked \\gset\n\\if :" + v + "locked\n";
  }
  // The rows in a read-only transaction at READ COMMITTED, whatever the
  // login's isolation level: read without the lock, a SERIALIZABLE one
  // would leave predicate locks that could fail another run's migration.
  // COPY of a query, not of the table: COPY reads no view or partitioned
  // table itself, and a record made by hand may be either.
  text += "SELECT pg_catalog.to_regclass('trelvo.migration') IS NOT NULL AS " + v +
          "record, pg_catalog.getdatabaseencoding() AS " + v +
          "encoding, pg_catalog.pg_backend_pid() AS " + v + "backend \\gset\n\\if :" + v +
          "record\nBEGIN ISOLATION LEVEL READ COMMITTED READ ONLY \\; COPY (SELECT name FROM "
          "trelvo.migration) TO STDOUT (ENCODING 'UTF8') \\; COMMIT" +
          to_answers(s) + "\\endif\n" +
          answer(s, "'\\\\d' :" + v + "record :" + v + "encoding :" + v + "backend") + "\n";
  if (lock)
    text += "\\else\n" + answer(s, "'\\\\w'") + "\n\\endif\n";
  return text;
}

std::string prepare_query(const Session &s, const std::vector<std::string> &names,
                          bool check_encoding) {
  const std::string &v = s.var;
  if (!check_encoding) {
    // Plain statements: a DO block would first load and compile its
    // language, which costs more than making the record.
    const std::string table(record_table);
    return "SELECT pg_catalog.to_regnamespace('trelvo') IS NULL AS " + v +
           "noschema \\gset\n\\if :" + v + "noschema\nBEGIN \\; CREATE SCHEMA trelvo \\; " + table +
           " \\; COMMIT;\n\\else\n" + table + ";\n\\endif\n" + answer(s, "'c ok'") + "\n";
  }
  const std::string quote = "$" + v + "$";
  // All at once, then one by one to find the first that fails.
  std::string text = "BEGIN;\nDO " + quote + "\nDECLARE\n  names pg_catalog.text[] := '{";
  for (std::size_t i = 0; i < names.size(); i++)
    text.append(i > 0 ? "," : "").append(to_hex(names[i]));
  text +=
      "}';\n"
      "BEGIN\n"
      "  BEGIN\n"
      "    PERFORM pg_catalog.convert_from(pg_catalog.decode(x, 'hex'), 'UTF8')\n"
      "      FROM pg_catalog.unnest(names) AS x;\n"
      "  EXCEPTION WHEN character_not_in_repertoire OR untranslatable_character THEN\n"
      "    FOR i IN 1 .. pg_catalog.array_length(names, 1) LOOP\n"
      "      BEGIN\n"
      "        PERFORM pg_catalog.convert_from(pg_catalog.decode(names[i], 'hex'), 'UTF8');\n"
      "      EXCEPTION WHEN character_not_in_repertoire OR untranslatable_character THEN\n"
      "        PERFORM pg_catalog.set_config('trelvo.answer', pg_catalog.concat('bad ', i "
      "OPERATOR(pg_catalog.-) 1), "
      "true);\n"
      "        RETURN;\n"
      "      END;\n"
      "    END LOOP;\n"
      "  END;\n";
  text +=
      "  IF pg_catalog.to_regnamespace('trelvo') IS NULL THEN\n"
      "    CREATE SCHEMA trelvo;\n"
      "  END IF;\n"
      "  IF pg_catalog.to_regclass('trelvo.migration') IS NULL THEN\n    " +
      std::string(record_table) +
      ";\n"
      "  END IF;\n"
      "  PERFORM pg_catalog.set_config('trelvo.answer', 'ok', true);\n"
      "END\n" +
      quote + ";\nSELECT pg_catalog.concat('c ', pg_catalog.current_setting('trelvo.answer'))" +
      to_answers(s) + "COMMIT;\n";
  return text;
}

std::string preamble(const Session &s) {
  return "\\set " + s.var + "folder " + psql_quoted(s.folder + "/") + "\n\\set " + s.var +
         "entry " + psql_quoted(s.down ? "/down/00-entry-point.sql" : "/up/00-entry-point.sql") +
         "\n";
}

std::string begin_text(const Session &s, const Step &step) {
  if (step.entry.outside)
    return "";
  if (!step.check)
    return "BEGIN;\n";
  return "BEGIN \\; SELECT pg_catalog.pg_current_xact_id() AS xact \\gset " + s.var + "\n";
}

std::string entry_text(const Session &s, const Step &step) {
  std::string text = "\\i :" + s.var + "folder" + psql_quoted(step.name) + ":" + s.var + "entry";
  // On the same line: no setting of the entry point's echoes our lines.
  if (step.entry.backslash)
    text += " \\set ECHO none \\set QUIET on";
  // "e" through the gate, also where nothing waits for it: the commit that
  // follows begins only when psql opened the gate before a signal came.
  // Where it can, the gate's file stays psql's query output until the
  // commit line has answered too (nothing of ours prints in between).
  text.append(" ").append(through_gate(s, "e", answers_kept(step))).append("\n");
  // An entry point held back, or one that may commit itself, may do what no
  // rollback undoes (a shell command, statements outside a transaction, its
  // own COMMIT): it begins only past the gate too.
  if (step.entry.backslash || step.entry.outside || step.entry.ends)
    return through_gate(s, "g", false).append(" ").append(text);
  return text;
}

std::string commit_text(const Session &s, const Step &step, const Step *next) {
  const std::string &v = s.var;
  std::string text;
  if (step.entry.backslash) {
    for (const std::string_view line : psql_settings)
      text.append(line).append("\n");
    text.append("\\cd ").append(psql_quoted(s.home)).append("\n");
  }
  std::string message;
  if (step.check || step.entry.outside)
    message += own_transaction;
  message += server_reset;
  if (step.entry.backslash)
    message += "DO $" + v + "$BEGIN IF pg_catalog.pg_backend_pid() OPERATOR(pg_catalog.<>) " +
               s.backend +
               " THEN RAISE EXCEPTION 'the migration replaced the database session'; END IF; "
               "END$" +
               v + "$ \\; ";
  const std::string warn = "\\if :" + v + "fine \\else \\warn " +
                           psql_quoted("trelvo-apply: warning: the migration " + step.name +
                                       " ended its transaction itself, so it was not applied "
                                       "atomically");
  const bool kept = answers_kept(step);
  // "x" on a line of its own: psql writes standard output out before it
  // reads a line, so the migration's line is out once "x" is, even if psql
  // is then ended by SIGTERM.
  const std::string printed =
      " \\echo " +
      psql_quoted((s.down ? "Reverted migration: " : "Applied migration: ") + step.name) + "\n";
  const std::string answered = (kept ? "\\qecho x \\o" : answer(s, "x")) + "\n";
  const std::string done = printed + answered;
  // psql went past the gate before a signal came, answering "e": a signal
  // waits for the commit's "x" before psql is interrupted. An interrupt
  // that met the commit would end the line without its line of output.
  text += message;
  if (s.down) {
    // A revert whose entry point deleted its row has no row to delete: it
    // is rolled back, and trelvo-apply told.
    text += "WITH r AS (DELETE FROM trelvo.migration WHERE name OPERATOR(pg_catalog.=) " +
            row(step) +
            " RETURNING 1) SELECT pg_catalog.count(*) OPERATOR(pg_catalog.=) 1 AS kept, " +
            (step.check ? same_transaction(s) : "true") + " AS fine FROM r \\gset " + v + "\n";
    text +=
        "\\if :" + v + "kept \\else " + (kept ? "\\qecho o" : answer(s, "o")) + " \\q \\endif\n";
    return text + warn + " \\endif\nCOMMIT;" + done;
  }
  // The COMMIT ends its message: a cancel that reaches the server while it
  // commits then finds it idle. A statement after it in the message would
  // fail instead, with the migration committed and not reported.
  // COMMIT AND CHAIN begins the next transaction in the same statement,
  // with the characteristics of the one it ends: those of the login
  // session, unless the entry point set them itself, or ran outside a
  // transaction, where its own settings were in force at our BEGIN.
  const std::string following = next == nullptr ? "" : begin_text(s, *next);
  if (!step.check) {
    const bool chain =
        following == "BEGIN;\n" && !step.entry.outside && !step.entry.characteristics;
    return text + "INSERT INTO trelvo.migration (name) VALUES (" + row(step) + ") \\; COMMIT" +
           (chain ? " AND CHAIN;" : ";") + done + (chain ? "" : following);
  }
  // The row's value also marks, in a session setting that outlives the
  // COMMIT, a transaction other than the one begun.
  text += "INSERT INTO trelvo.migration (name) VALUES (CASE WHEN " + same_transaction(s) +
          " THEN " + row(step) + " ELSE " + row(step) +
          " OPERATOR(pg_catalog.||) pg_catalog.substr(pg_catalog.set_config('trelvo.fine', 'f', "
          "false), 1, 0) END) \\; COMMIT;" +
          printed +
          "SELECT COALESCE(pg_catalog.current_setting('trelvo.fine', true), '') "
          "OPERATOR(pg_catalog.<>) 'f' AS fine \\gset " +
          v + "\n";
  // "x" after the warning: the interrupt a signal sends once a commit is
  // answered would otherwise meet the check and lose the warning.
  return text + warn + "\nRESET trelvo.fine;\n\\endif\n" + answered + following;
}
