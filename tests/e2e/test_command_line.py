"""The command line, configuration failures and log-file failures, as a user
at a terminal meets them: exact standard error text and exit statuses."""

import codecs
import errno
import os
import shutil
import tempfile
import unittest

from zarquel_support import ZARQUEL, command, run_plain, system_reason, yaml_config


def usage(program):
    return (f"Usage of {program}:\n"
            "  -config string\n"
            "    \tpath to config file (default \"config.yaml\")\n").encode()


NO_SUCH_FILE = system_reason(errno.ENOENT)


@unittest.skipUnless(ZARQUEL and os.path.exists(ZARQUEL), "ZARQUEL_BIN is not set to the built program")
class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zarquel-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_help_prints_usage_and_exits_0_without_reading_config(self):
        for args in (["-h"], ["-help"], ["--help=x"], ["--h"]):
            with self.subTest(args=args):
                r = run_plain(args, self.dir)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, usage(ZARQUEL))
                self.assertEqual(r.stdout, b"")

    def test_usage_names_the_program_as_invoked(self):
        link = os.path.join(self.dir, "renamed")
        os.symlink(ZARQUEL, link)
        import subprocess
        r = subprocess.run(command("./renamed", "-h"), cwd=self.dir, capture_output=True)
        self.assertEqual(r.stderr, usage("./renamed"))

    def test_malformed_command_lines_exit_2(self):
        cases = [
            (["-x"], "flag provided but not defined: -x"),
            (["--Config=a"], "flag provided but not defined: -Config"),
            (["-config"], "flag needs an argument: -config"),
            (["---config"], "bad flag syntax: ---config"),
            (["-=a"], "bad flag syntax: -=a"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = run_plain(args, self.dir)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stderr, line.encode() + b"\n" + usage(ZARQUEL))
                self.assertEqual(r.stdout, b"")

    def test_missing_default_config(self):
        r = run_plain([], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr,
                         f"Failed to load config: reading config file: open config.yaml: {NO_SUCH_FILE}\n".encode())
        self.assertEqual(r.stdout, b"")

    def test_argument_before_option_stops_reading(self):
        with open(os.path.join(self.dir, "other.yaml"), "w") as f:
            f.write(yaml_config())
        r = run_plain(["file", "-config", "other.yaml"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"open config.yaml: {NO_SUCH_FILE}".encode(), r.stderr)

    def test_config_directory_and_validation_failures(self):
        os.mkdir(os.path.join(self.dir, "adir"))
        cases = [
            (["-config", "adir"], f"reading config file: read adir: {system_reason(errno.EISDIR)}"),
            (["-config="], f"reading config file: open : {NO_SUCH_FILE}"),
        ]
        zero_interval = "cloudflare:\n  api_token: t\n  zone_id: z\ncheck_interval: 0\n"
        texts = [
            ("", "cloudflare.api_token is required"),
            ("cloudflare:\n  api_token: t\n", "cloudflare.zone_id is required"),
            (zero_interval, "check_interval must be positive"),
            ("check_interval: 5\ncheck_intervall: 1\n", "cloudflare.api_token is required"),
            # Decoded in full, so only validation stops them: a file saved as
            # UTF-16 or UTF-32 with its mark, a thousand levels under a key
            # that is not read, a mapping that holds itself there.
            (codecs.BOM_UTF16_LE + zero_interval.encode("utf-16-le"), "check_interval must be positive"),
            (codecs.BOM_UTF32_BE + zero_interval.encode("utf-32-be"), "check_interval must be positive"),
            ("x: " + "[" * 1000 + "]" * 1000 + "\n" + zero_interval, "check_interval must be positive"),
            ("logging: &rl {file: x.log, self: *rl}\n", "cloudflare.api_token is required"),
        ]
        for i, (text, message) in enumerate(texts):
            name = f"c{i}.yaml"
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(text if isinstance(text, bytes) else text.encode())
            cases.append((["-config", name], message))
        for args, message in cases:
            with self.subTest(args=args):
                r = run_plain(args, self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"Failed to load config: {message}\n".encode())
                self.assertEqual(r.stdout, b"")

    def test_all_decoding_problems_are_reported_together(self):
        text = ("check_interval: often\n"
                "cloudflare:\n"
                "  api_token: t\n"
                "  zone_id: a\n"
                "  zone_id: b\n"
                "webhook:\n"
                "  enabled: maybe\n")
        with open(os.path.join(self.dir, "bad.yaml"), "w") as f:
            f.write(text)
        r = run_plain(["-config", "bad.yaml"], self.dir)
        self.assertEqual(r.returncode, 1)
        err = r.stderr.decode()
        self.assertTrue(err.startswith("Failed to load config: parsing config: "), err)
        lines = err.rstrip("\n").split("\n")
        self.assertEqual(len(lines), 4, err)
        self.assertIn("line 1", lines[1])
        self.assertIn("line 5", lines[2])
        self.assertIn("line 4", lines[2])
        self.assertIn("line 7", lines[3])

    def test_endless_sources_and_undecodable_files_fail_with_status_1(self):
        files = {
            "deep.yaml": b"[" * 100000,
            "nel.yaml": b'check_interval: "\\N\\u2028\\e"\n',
            "token.yaml": b"cloudflare:\n  api_token: &t s3cr3t\n  zone_id: z\ncheck_interval: *t\n",
            "open.yaml": 'a: "\u00e9"\nb: "open\nc: 1\nd: 2\n'.encode(),
            "surrogate.yaml": codecs.BOM_UTF16_LE + "a: 1\nb: ".encode("utf-16-le") + b"\x00\xd8\n\x00",
        }
        for name, data in files.items():
            with open(os.path.join(self.dir, name), "wb") as f:
                f.write(data)
        cases = [
            ("/dev/zero", "reading config file: read /dev/zero: file too large"),
            ("/dev/urandom", "reading config file: read /dev/urandom: file too large"),
            ("deep.yaml", "parsing config: line 1: nesting deeper than 1024 levels"),
            # The token is not shown where an alias takes it elsewhere.
            ("token.yaml", "parsing config: decoding failed:\n  line 2: cannot decode text into check_interval of "
                           "type integer"),
            ("surrogate.yaml", "parsing config: line 2: invalid UTF-16 (unpaired surrogate U+D800)"),
            # Controls in a shown value stay escaped on the terminal.
            ("nel.yaml", "parsing config: decoding failed:\n  line 1: cannot decode text "
                         "`\\u0085\\u2028\\x1b` into check_interval of type integer"),
        ]
        for path, message in cases:
            with self.subTest(path=path):
                r = run_plain(["-config", path], self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"Failed to load config: {message}\n".encode())
                self.assertEqual(r.stdout, b"")
        # A quote left open is found on its own line, whatever came before it.
        r = run_plain(["-config", "open.yaml"], self.dir)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith(b"Failed to load config: parsing config: line 2: "), r.stderr)

    def test_unopenable_log_file(self):
        # A log file that is the token's own text is named by its kind.
        secret = "nodir/tok-SECRET-4f1c9a7e"
        cases = [("missing/dir/z.log", "tok", f"open missing/dir/z.log: {NO_SUCH_FILE}"),
                 ("", "tok", f"open : {NO_SUCH_FILE}"), (secret, secret, f"open (text): {NO_SUCH_FILE}")]
        for path, token, reason in cases:
            with self.subTest(path=path):
                with open(os.path.join(self.dir, "config.yaml"), "w") as f:
                    f.write(yaml_config(log_file=path, token=token))
                r = run_plain([], self.dir)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, f"Failed to open log file: {reason}\n".encode())
                self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
