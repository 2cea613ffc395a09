-- OpenCode's two tables as far as the reader uses them, with some of the
-- columns it ignores. Rows are inserted out of order on purpose: the reader
-- orders messages by session, creation time and id.
CREATE TABLE session (
  id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  parent_id TEXT,
  slug TEXT,
  directory TEXT NOT NULL,
  title TEXT,
  version TEXT,
  time_created INTEGER NOT NULL,
  time_updated INTEGER NOT NULL
);
CREATE TABLE message (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  time_created INTEGER NOT NULL,
  time_updated INTEGER NOT NULL,
  data TEXT NOT NULL
);

INSERT INTO session VALUES ('ses_shop', 'prj_1', NULL, 'cart-badge', '/home/dev/shop', 'Cart badge', '0.9.1', 1757000000000, 1757000090000);
INSERT INTO session VALUES ('ses_blank', 'prj_2', NULL, 'blank', '/home/dev/blank', NULL, '0.9.1', 1757000000000, 1757000000000);

-- ses_shop: a user turn, an assistant step without tokens, two counted steps.
INSERT INTO message VALUES ('msg_04', 'ses_shop', 4000, 4000, '{"id":"msg_04","sessionID":"ses_shop","role":"assistant","time":{"created":1757000004000,"completed":1757000004500},"parentID":"msg_01","modelID":"claude-sonnet-4","providerID":"anthropic","mode":"build","path":{"cwd":"/home/dev/shop","root":"/home/dev/shop"},"cost":0,"tokens":{"input":0,"output":5,"reasoning":0,"cache":{"read":0,"write":0}}}');
INSERT INTO message VALUES ('msg_01', 'ses_shop', 1000, 1000, '{"id":"msg_01","sessionID":"ses_shop","role":"user","time":{"created":1757000001000}}');
INSERT INTO message VALUES ('msg_03', 'ses_shop', 3000, 3000, '{"id":"msg_03","sessionID":"ses_shop","role":"assistant","time":{"created":1757000003250,"completed":1757000003900},"parentID":"msg_01","modelID":"claude-sonnet-4","providerID":"anthropic","mode":"build","path":{"cwd":"/home/dev/shop","root":"/home/dev/shop"},"cost":0.0123,"tokens":{"input":12,"output":100,"reasoning":40,"cache":{"read":15000,"write":2000}}}');
INSERT INTO message VALUES ('msg_02', 'ses_shop', 2000, 2000, '{"id":"msg_02","sessionID":"ses_shop","role":"assistant","time":{"created":1757000002000},"parentID":"msg_01","modelID":"claude-sonnet-4","providerID":"anthropic","mode":"build","cost":0,"tokens":{"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}}}');
-- A second turn; two assistant steps with the same creation time are ordered by id.
INSERT INTO message VALUES ('msg_05', 'ses_shop', 5000, 5000, '{"id":"msg_05","sessionID":"ses_shop","role":"user","time":{"created":1757000005000}}');
INSERT INTO message VALUES ('msg_06b', 'ses_shop', 6000, 6000, '{"id":"msg_06b","sessionID":"ses_shop","role":"assistant","time":{"created":1757000006000},"modelID":"claude-sonnet-4","cost":"0.5","tokens":{"input":3,"output":1}}');
INSERT INTO message VALUES ('msg_06a', 'ses_shop', 6000, 6000, '{"id":"msg_06a","sessionID":"ses_shop","role":"assistant","tokens":{"input":7,"output":2}}');
-- Rows that give nothing: no tokens, tokens of the wrong kind, other roles, broken data.
INSERT INTO message VALUES ('msg_07', 'ses_shop', 7000, 7000, '{"id":"msg_07","role":"assistant","modelID":"gpt-5","time":{"created":1757000007000}}');
INSERT INTO message VALUES ('msg_08', 'ses_shop', 8000, 8000, '{"id":"msg_08","role":"assistant","tokens":[1,2,3]}');
INSERT INTO message VALUES ('msg_09', 'ses_shop', 9000, 9000, '{"id":"msg_09","role":"system","tokens":{"input":10}}');
INSERT INTO message VALUES ('msg_10', 'ses_shop', 10000, 10000, '{"id":"msg_10","tokens":{"input":10}}');
INSERT INTO message VALUES ('msg_11', 'ses_shop', 11000, 11000, '{"id":"msg_11","role":"assistant","tokens":{"input":10}');
INSERT INTO message VALUES ('msg_12', 'ses_shop', 12000, 12000, '["role","assistant"]');
INSERT INTO message VALUES ('msg_13', 'ses_shop', 13000, 13000, '{"id":"msg_13","role":["assistant"],"tokens":{"input":10}}');

-- Sessions that the session table does not list.
INSERT INTO message VALUES ('msg_20', 'ses_orphan', 1000, 1000, '{"id":"msg_20","sessionID":"ses_orphan","role":"user","time":{"created":1757100000000}}');
INSERT INTO message VALUES ('msg_21', 'ses_orphan', 2000, 2000, '{"id":"msg_21","sessionID":"ses_orphan","role":"assistant","time":{"created":1757100001000},"modelID":"gpt-5","path":{"cwd":"/tmp/orphan","root":"/tmp"},"tokens":{"input":100,"output":10,"cache":{"read":50}}}');
INSERT INTO message VALUES ('msg_30', 'ses_nocwd', 1000, 1000, '{"id":"msg_30","sessionID":"ses_nocwd","role":"assistant","time":{"created":1757200000000},"modelID":"gpt-5","path":{"root":"/tmp"},"tokens":{"input":1}}');
