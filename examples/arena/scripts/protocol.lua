-- Opcodes shared with the clients (examples/arena/Protocol.h holds the same numbers and formats).
return {
  LOGIN = 1, ENTER_WORLD = 2, MOVE = 3, ATTACK = 4, CHAT = 5, LEADERBOARD = 6, ADMIN = 7,
  LOGIN_OK = 101, LOGIN_FAILED = 102, MOVES = 103, ATTACKED = 104, CHAT_LINE = 105, LEADERS = 106,
  ADMIN_REPLY = 107, KILLED = 108,
  FIRST_NPC_ID = 1000000000,
}
