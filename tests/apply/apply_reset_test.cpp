// What trelvo-apply resets between migrations, against the run's server:
// each item of the server's session and of psql's settings, seen by its own
// effect on the migration after the one that changed it.
#include <filesystem>

#include "support/apply.h"
#include "support/output.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"

namespace {

// Runs pairs of migrations through trelvo-apply: the first changes one setting, the second gives a
// different result if that change still holds. One test walks a table of such pairs and compares
// the exit status, the output, the recorded names and the rows the migrations left in public.ran.
// The cases share a database, so each one clears what the case before it left before it writes its
// own two migrations.
class ApplyResetTest : public ApplyTest {};

struct ResetCase {
  const char *what;
  std::string change;  // the first migration's entry point
  std::string probe;   // the second's
  // 0, or 3 when the probe is meant to fail on an SQL error.
  int status;          // of the run
  // Left empty in the failing cases, where it is not compared.
  std::string shown;   // what the probe prints before its line, when the run succeeds
  // Rows expected in public.ran at the end; empty where the probe writes none or its transaction
  // is rolled back.
  std::vector<std::string> ran;
};

TEST_F(ApplyResetTest, EachItemShowsInTheNextMigration) {
  // A role belongs to the whole server, not to one database, so it may exist already; CREATE ROLE
  // has no IF NOT EXISTS, hence the handler.
  pg_query(url,
           "DO $$BEGIN CREATE ROLE t_apply_other; "
           "EXCEPTION WHEN duplicate_object THEN NULL; END$$");
  const std::string opt_out = "-- trelvo: no-transaction\n";
  // For example, ON_ERROR_ROLLBACK: its probe turns ON_ERROR_STOP off, so psql reads on past 1/0.
  // Were the setting carried over, a savepoint would rescue the transaction and leave a and b;
  // once reset, the failed transaction keeps neither. AUTOCOMMIT needs the opt-out: only outside a
  // transaction does "kept" commit by itself before 1/0 fails.
  const ResetCase cases[] = {
      // The server's session.
      {"session authorization",
       "SET SESSION AUTHORIZATION t_apply_other;\n",
       "INSERT INTO public.ran (step) VALUES (session_user || ' ' || current_user);\n",
       0,
       "",
       {login + " " + login}},
      {"sequences",
       "CREATE SEQUENCE public.s;\nDO $$BEGIN PERFORM nextval('public.s'); END$$;\n",
       "DO $$BEGIN PERFORM lastval(); INSERT INTO public.ran (step) VALUES ('carried over'); "
       "EXCEPTION WHEN object_not_in_prerequisite_state THEN "
       "INSERT INTO public.ran (step) VALUES ('none'); END$$;\n",
       0,
       "",
       {"none"}},
      {"notifications listened to",
       "LISTEN t_apply_channel;\n",
       "INSERT INTO public.ran (step) SELECT count(*) FROM pg_listening_channels();\n",
       0,
       "",
       {"0"}},
      {"client encoding", "\\encoding LATIN1\n", mark("\xc3\xbc"), 0, "", {"\xc3\xbc"}},
      // psql's settings.
      {"AUTOCOMMIT",
       "\\set AUTOCOMMIT off\n",
       opt_out + mark("kept") + "SELECT 1/0;\n",
       3,
       "",
       {"kept"}},
      {"ON_ERROR_ROLLBACK",
       "\\set ON_ERROR_ROLLBACK on\n",
       "\\set ON_ERROR_STOP off\n" + mark("a") + "SELECT 1/0;\n" + mark("b"),
       3,
       "",
       {}},
      {"SINGLESTEP",
       "\\set SINGLESTEP on\n",
       "SELECT 1 AS a;\n",
       0,
       " a \n---\n 1\n(1 row)\n\n",
       {}},
      {"FETCH_COUNT",
       "\\set FETCH_COUNT 1\n",
       "SELECT count(*) AS open FROM pg_cursors;\n",
       0,
       " open \n------\n    0\n(1 row)\n\n",
       {}},
      {"VERBOSITY",
       "\\set VERBOSITY verbose\n",
       "\\set ON_ERROR_STOP off\nSELECT 1/0;\n",
       3,
       "",
       {}},
      {"SHOW_CONTEXT",
       "\\set SHOW_CONTEXT never\n",
       "\\set ON_ERROR_STOP off\nDO $$BEGIN RAISE EXCEPTION 'raised'; END$$;\n",
       3,
       "",
       {}},
      {"SHOW_ALL_RESULTS",
       "\\set SHOW_ALL_RESULTS off\n",
       "SELECT 1 AS a \\; SELECT 2 AS b;\n",
       0,
       " a \n---\n 1\n(1 row)\n\n b \n---\n 2\n(1 row)\n\n",
       {}},
      {"\\pset null",
       "\\pset null (nil)\n",
       "SELECT NULL AS n;\n",
       0,
       " n \n---\n \n(1 row)\n\n",
       {}},
  };
  for (const ResetCase &c : cases) {
    SCOPED_TRACE(c.what);
    start_afresh();
    // The sequences case commits public.s, and its plain CREATE SEQUENCE would fail on one left
    // over.
    pg_query(url, "DROP SEQUENCE IF EXISTS public.s");
    migration("1-change", c.change);
    migration("2-probe", c.probe);
    const RunResult r = apply();
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, "Applied migration: 1-change\n" + c.shown + "Applied migration: 2-probe\n");
      EXPECT_EQ(recorded(), (std::vector<std::string>{hex("1-change"), hex("2-probe")}));
    } else {
      EXPECT_EQ(r.out, "Applied migration: 1-change\n");
      EXPECT_EQ(recorded(), std::vector<std::string>{hex("1-change")});
      // The error as the login session's psql reports it: no SQLSTATE, its
      // context shown.
      EXPECT_EQ(r.err.find("22012"), std::string::npos) << r.err;
      // Only the SHOW_CONTEXT probe holds this word. By default psql shows the context of errors;
      // "never", if carried over, would drop the line.
      if (c.probe.find("raised") != std::string::npos) {
        EXPECT_NE(r.err.find("CONTEXT:  PL/pgSQL function inline_code_block line 1 at RAISE"),
                  std::string::npos)
            << r.err;
      }
    }
    // Checked after failures too: in the AUTOCOMMIT case the row stays although 2-probe is not
    // recorded.
    EXPECT_EQ(ran(), c.ran);
  }
}

}  // namespace
