#!/usr/bin/python3
"""Tests of the split rules of sources.py on altered talker tables."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sources  # noqa: E402


def altered(**changes):
    """The shipped talker table with some talkers replaced (None removes one)."""
    table = dict(sources.TALKERS)
    for name, value in changes.items():
        if value is None:
            del table[name]
        else:
            table[name] = value
    return table


class SplitRules(unittest.TestCase):
    def test_shipped_table_keeps_the_rules(self):
        self.assertEqual(sources.verify(), [])

    def test_faults(self):
        K, T = sources.K, sources.T
        cases = [
            ("a development language heard in training",
             altered(**{"klt-bg": ("train", "m", K, "bg", ("klt", "bg"))}),
             "language bg is in the splits dev and train"),
            ("a test language heard in development",
             altered(**{"tux-ru": ("dev", "m", T, "ru", ("tux", "ru"))}),
             "language ru is in the splits dev and test"),
            ("a reserved package",
             altered(**{"x": ("train", "m", "asterisk-prompt-de", "de", ("ast", "de"))}),
             "x: package asterisk-prompt-de must never be used"),
            ("a reserved language pack",
             altered(**{"y": ("train", "f", "asterisk-core-sounds-es-wav", "es", ("ast", "es"))}),
             "y: package asterisk-core-sounds-es-wav must never be used"),
            ("too few test talkers of one sex",
             altered(**{n: None for n, t in sources.TALKERS.items()
                        if t[0] == "test" and t[1] == "m" and n != "tux-ru"}),
             "the test split has 1 talkers of sex m, fewer than 2"),
            ("an unknown split", altered(**{"tux-bg": ("devel", "m", T, "bg", ("tux", "bg"))}),
             "tux-bg: unknown split devel"),
        ]
        for what, table, fault in cases:
            with self.subTest(what):
                self.assertIn(fault, sources.verify(table))

    def test_old_test_split_is_free_of_the_language_rule(self):
        # The telephony talkers share languages with the new splits; they are
        # other people, outside the rule for the educational packages.
        self.assertEqual(sources.verify(altered(**{
            "ast-ru": ("old-test", "f", "asterisk-core-sounds-ru-wav", "ru", ("ast", "x"))})), [])


if __name__ == "__main__":
    unittest.main()
