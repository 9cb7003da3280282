import re
import subprocess
import tempfile

from harness import DaemonTest, command_for, expected_build, is_windows, program_path, start_line


class Startup(DaemonTest):
    def test_banner_first_in_exact_layout_then_stays_up(self):
        d = self.daemon().start()
        d.wait_for(r"^Starting Vantic\.\.\.$", 60)
        first = d.raw[0]
        self.assertRegex(first, re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting Vantic\.\.\.\n$"))
        # Then which orbilet this is, and for which platform.
        self.assertEqual(d.wait_for(r".", 10), start_line())
        # A start without a task file goes on like any other.
        d.wait_for(r"^Warning: Could not open orbilet\.ini: open orbilet\.ini: .+", 10)
        d.expect_none(r".", 2)
        self.assertIsNone(d.proc.poll(), "the daemon ended on its own")

    def test_an_empty_task_file_loads_no_tasks(self):
        d = self.daemon()
        d.write_tasks("\n# nothing yet\n")
        d.start()
        d.wait_for(r"^Starting Vantic\.\.\.$", 60)
        self.assertEqual(d.wait_for(r".", 10), start_line())
        self.assertEqual(d.wait_for(r".", 10), "Successfully loaded 0 tasks.")
        self.assertIsNone(d.proc.poll())

    def test_the_start_line_names_the_options_every_run_follows(self):
        d = self.daemon().start(args=("--time-limit", "90m", "--overlap", "skip"))
        d.wait_for(r"^Starting Vantic\.\.\.$", 60)
        self.assertEqual(d.wait_for(r".", 10), start_line() + " with --time-limit 1h30m0s --overlap skip")

    def test_version_of_each_program(self):
        version, commit = expected_build()
        programs = ["orbilet", "orbilet-plan"] + (["orbilet-service"] if is_windows() else [])
        for program in programs:
            # Through files, not pipes: a Wine process the command starts may
            # keep a pipe open.
            with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
                code = subprocess.run(command_for(program_path(program), "--version"), stdin=subprocess.DEVNULL,
                                      stdout=out, stderr=err, timeout=120).returncode
                out.seek(0)
                err.seek(0)
                said = (code, out.read().decode("utf-8", "replace"), err.read().decode("utf-8", "replace"))
            # Windows programs end their lines as Windows does.
            end = "\r\n" if is_windows() else "\n"
            self.assertEqual(said, (0, "%s %s (commit %s)%s" % (program, version, commit, end), ""), program)
