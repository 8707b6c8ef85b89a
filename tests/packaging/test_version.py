"""The versions builds get (cmake/Version.cmake) sort as Debian sorts them (dpkg --compare-versions): each build
between two releases above the release before it and below the one after it, and each later commit above the
one before, through a history of releases, builds between them and a release prepared in the changelog."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGNATURE = " -- Zarquel maintainers <maintainers@example.org>  Mon, 21 Dec 2026 20:00:00 +0000"


def entry(version, distribution="bookworm"):
    return f"zarquel ({version}) {distribution}; urgency=medium\n\n  * Entry {version}.\n\n{SIGNATURE}\n\n"


def sorts_below(lower, higher):
    return subprocess.run(["dpkg", "--compare-versions", lower, "lt", higher]).returncode == 0


@unittest.skipUnless(shutil.which("dpkg") and shutil.which("git") and shutil.which("cmake"),
                     "needs dpkg, git and cmake")
class VersionsSort(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zarquel-version-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "cmake"))
        os.makedirs(os.path.join(self.dir, "packaging", "debian"))
        shutil.copy(os.path.join(ROOT, "cmake", "Version.cmake"), os.path.join(self.dir, "cmake"))
        self.entries = ""
        self.time = 1_797_000_000
        self.git("init", "-q")

    def git(self, *args):
        env = {**os.environ, "GIT_AUTHOR_NAME": "t", "GIT_AUTHOR_EMAIL": "t@example.org", "GIT_COMMITTER_NAME": "t",
               "GIT_COMMITTER_EMAIL": "t@example.org", "GIT_AUTHOR_DATE": f"@{self.time} +0000",
               "GIT_COMMITTER_DATE": f"@{self.time} +0000", "GIT_CONFIG_GLOBAL": "/dev/null"}
        return subprocess.run(["git", *args], cwd=self.dir, env=env, check=True, capture_output=True,
                              text=True).stdout.strip()

    def commit(self, new_entry=None):
        """A commit an hour after the last one, with a new top entry in the changelog if given; its version."""
        self.time += 3600
        if new_entry:
            self.entries = new_entry + self.entries
        with open(os.path.join(self.dir, "packaging", "debian", "changelog"), "w") as f:
            f.write(self.entries)
        with open(os.path.join(self.dir, "file"), "a") as f:
            f.write(f"{self.time}\n")
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "change")
        return self.version()

    def tag(self, version):
        self.git("tag", "debian/" + version.replace("~", "_"))
        return self.version()

    def version(self):
        run = subprocess.run(["cmake", "-DZARQUEL_PRINT_DEB_VERSION=ON", "-P", "cmake/Version.cmake"], cwd=self.dir,
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.strip().splitlines()[-1]

    def test_history_sorts_in_order(self):
        history = []  # (what, version) in the order they were made
        history.append(("release 1.0.0-2", (self.commit(entry("1.0.0-2")), self.tag("1.0.0-2"))[1]))
        history.append(("build after 1.0.0-2", self.commit()))
        history.append(("later build", self.commit()))
        history.append(("build with 1.0.1-1 being prepared", self.commit(entry("1.0.1-1", "UNRELEASED"))))
        self.entries = self.entries.replace(") UNRELEASED;", ") bookworm;", 1)
        history.append(("build with 1.0.1-1 finished, not tagged", self.commit()))
        history.append(("release 1.0.1-1", (self.commit(), self.tag("1.0.1-1"))[1]))
        history.append(("build after 1.0.1-1", self.commit()))
        history.append(("build with 1.0.2-1 finished, not tagged", self.commit(entry("1.0.2-1"))))
        history.append(("release 1.0.2-1", self.tag("1.0.2-1")))
        history.append(("build toward 1.0.2-2, a packaging change", self.commit(entry("1.0.2-2"))))
        history.append(("release 1.0.2-2", self.tag("1.0.2-2")))
        history.append(("build after 1.0.2-2", self.commit()))
        self.assertEqual(history[0][1], "1.0.0-2")
        self.assertEqual(history[5][1], "1.0.1-1")
        self.assertRegex(history[1][1], r"^1\.0\.1~git[0-9]{8}\.[0-9]{6}\.[0-9a-f]{10}-1$")
        self.assertRegex(history[9][1], r"^1\.0\.2-2~git[0-9]{8}\.[0-9]{6}\.[0-9a-f]{10}$")
        for (what, version), (later_what, later) in zip(history, history[1:]):
            self.assertTrue(sorts_below(version, later), f"{what} {version} should sort below {later_what} {later}")
        # Whatever release follows a build between releases sorts above it.
        for following in ("1.0.3-1", "1.1.0-1", "2.0-1"):
            self.assertTrue(sorts_below(history[-1][1], following), following)
        # The builds of the earlier form, 1.0.0+DATE.TIME.COMMIT-2, upgrade to the builds after 1.0.0-2.
        self.assertTrue(sorts_below("1.0.0+20261221.213344.f44828c911-2", history[1][1]))

    def test_sources_without_git_never_pass_for_a_release(self):
        self.commit(entry("1.0.0-2"))
        shutil.rmtree(os.path.join(self.dir, ".git"))
        with open(os.path.join(self.dir, "packaging", "source-commit"), "w") as f:
            f.write("$Format:%H %ct %D$\n")
        version = self.version()
        self.assertRegex(version, r"^1\.0\.1~git[0-9]{8}\.[0-9]{6}\.unknown-1$")
        self.assertTrue(sorts_below("1.0.0-2", version))
        self.assertTrue(sorts_below(version, "1.0.1-1"))


if __name__ == "__main__":
    unittest.main()
