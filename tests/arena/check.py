"""Checks one arena run: the bots' report, their final scores, the saved rows and the log files.

    check.py REPORT_JSON SCORES_FILE SAVED_ROWS LOG_ROOT PROFILE...

SCORES_FILE holds "bot USER SCORE ABRUPT" and "top RANK USER SCORE" lines (arenabots --scores);
SAVED_ROWS "USER<TAB>SCORE" lines ordered by score descending, then user id.
"""
import glob
import json
import os
import re
import sys

BOTS, ABRUPT = 50, 5
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


report = json.loads(sys.argv[1])
for key, expected in [("bots", BOTS), ("logged_in", BOTS), ("errors", 0), ("players_saved", BOTS),
                      ("foreign_token_refused", True), ("abrupt", ABRUPT), ("junk", 100)]:
    check(report.get(key) == expected, f"report {key} = {report.get(key)}, expected {expected}")
check(report.get("tick_hz", 0) > 0 and report.get("tick_p99_ms", -1) >= 0, "report carries the tick statistics")

bots, top = {}, []
for line in open(sys.argv[2]):
    parts = line.split()
    if parts[0] == "bot":
        bots[int(parts[1])] = (int(parts[2]), parts[3] == "1")
    elif parts[0] == "top":
        top.append((int(parts[2]), int(parts[3])))
saved = [tuple(int(v) for v in line.split("\t")) for line in open(sys.argv[3]) if line.strip()]
saved_score = dict(saved)

check(len(bots) == BOTS, f"{len(bots)} bots know their final score, expected {BOTS}")
check(sum(1 for _, abrupt in bots.values() if abrupt) == ABRUPT, "the abrupt bots are in the scores")
for user, (score, _) in bots.items():
    check(saved_score.get(user) == score, f"user {user}: saved {saved_score.get(user)}, leaderboard showed {score}")
check(top == saved[:10], f"leaderboard top 10 {top} != saved top 10 {saved[:10]}")
check(any(score > 0 for score, _ in bots.values()), "some bot scored (NPCs were reached and hit)")


def log_lines(name):
    lines = []
    for path in glob.glob(f"{sys.argv[4]}/*/{name}_*.log"):
        lines += open(path).read().splitlines()
    return lines


logins = [int(m.group(1)) for m in (re.match(r"login user=(\d+) ", l) for l in log_lines("login")) if m]
check(sorted(logins) == sorted(bots), f"one login line per bot: {len(logins)} lines for {len(bots)} bots")

reasons = {}
for line in log_lines("logout"):
    m = re.match(r"logout user=(\d+) conn=\d+ reason=(\S+) score=(-?\d+)", line)
    if m:
        reasons.setdefault(int(m.group(1)), []).append((m.group(2), int(m.group(3))))
for user, (score, abrupt) in bots.items():
    expected = [("closed" if abrupt else "shutdown", score)]
    check(reasons.get(user) == expected, f"user {user}: session end {reasons.get(user)}, expected {expected}")

# Chat reaches the world filtered: no line carries a word of the shipped dictionary.
dictionary = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../examples/arena/data/words.txt")
words = [line.strip() for line in open(dictionary) if line.strip() and not line.startswith("#")]
chat = log_lines("chat")
check(len(chat) > 0, "chat lines were logged")
check(not any(word in line for line in chat for word in words), "a chat line carries a dictionary word")

# The profiler ran on the world's script while the bots acted: one output file with timed calls of the
# world script's functions.
profiles = [p for p in sys.argv[5:] if not p.endswith("*.txt")]
check(len(profiles) == 1, f"one profiler output file, found {profiles}")
if len(profiles) == 1:
    text = open(profiles[0]).read()
    check(text.startswith("stack_level\tfile_defined\tfunction_name") and "world.lua" in text,
          "the profile holds the header and timed calls of the world script")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("arena run checked: %d bots, top 10 %s" % (len(bots), top[:3]))
