-- Rows of the first tables (load after schema-v1.sql): a session and a fork of
-- it. The fork copied every message under a new id, with the same creation
-- time, model, token counts and cost, then went on with a turn of its own.
INSERT INTO project VALUES ('prj_web', '/home/dev/web', 'git', NULL, 1759990000000, 1760000000000, NULL);
INSERT INTO session VALUES ('ses_1a', 'prj_web', NULL, 'login-form', '/home/dev/web', 'Login form', '1.1.4', NULL, NULL, NULL, NULL, NULL, 1760000000000, 1760000003500, NULL, NULL);
INSERT INTO session VALUES ('ses_1b', 'prj_web', NULL, 'login-form-fork', '/home/dev/web', 'Login form (fork #1)', '1.1.4', NULL, NULL, NULL, NULL, NULL, 1760000600000, 1760000702000, NULL, NULL);

INSERT INTO message VALUES ('msg_1a01', 'ses_1a', 1760000001000, 1760000001000, '{"id":"msg_1a01","sessionID":"ses_1a","role":"user","time":{"created":1760000001000},"agent":"build","model":{"providerID":"anthropic","modelID":"claude-sonnet-4-5"}}');
-- An older row: its total counts reasoning inside the output.
INSERT INTO message VALUES ('msg_1a02', 'ses_1a', 1760000002000, 1760000002900, '{"id":"msg_1a02","sessionID":"ses_1a","role":"assistant","time":{"created":1760000002000,"completed":1760000002900},"parentID":"msg_1a01","modelID":"claude-sonnet-4-5","providerID":"anthropic","mode":"build","path":{"cwd":"/home/dev/web","root":"/home/dev/web"},"cost":0.0231,"tokens":{"total":7300,"input":1200,"output":300,"reasoning":120,"cache":{"read":5000,"write":800}},"finish":"tool-calls"}');
INSERT INTO message VALUES ('msg_1a03', 'ses_1a', 1760000003000, 1760000003500, '{"id":"msg_1a03","sessionID":"ses_1a","role":"assistant","time":{"created":1760000003000,"completed":1760000003500},"parentID":"msg_1a01","modelID":"claude-sonnet-4-5","providerID":"anthropic","mode":"build","path":{"cwd":"/home/dev/web","root":"/home/dev/web"},"cost":0.0035,"tokens":{"input":15,"output":80,"reasoning":0,"cache":{"read":7100,"write":0}},"finish":"stop"}');

INSERT INTO message SELECT 'msg_1b' || substr(id, 7), 'ses_1b', 1760000600000 + CAST(substr(id, 7) AS INTEGER), 1760000600000,
  json_set(data, '$.id', 'msg_1b' || substr(id, 7), '$.sessionID', 'ses_1b') FROM message WHERE session_id = 'ses_1a';

INSERT INTO message VALUES ('msg_1b04', 'ses_1b', 1760000700000, 1760000700000, '{"id":"msg_1b04","sessionID":"ses_1b","role":"user","time":{"created":1760000700000},"agent":"build","model":{"providerID":"anthropic","modelID":"claude-sonnet-4-5"}}');
-- A newer row: its total counts reasoning apart from the output.
INSERT INTO message VALUES ('msg_1b05', 'ses_1b', 1760000701000, 1760000702000, '{"id":"msg_1b05","sessionID":"ses_1b","role":"assistant","time":{"created":1760000701000,"completed":1760000702000},"parentID":"msg_1b04","modelID":"claude-sonnet-4-5","providerID":"anthropic","mode":"build","path":{"cwd":"/home/dev/web","root":"/home/dev/web"},"cost":0.012,"tokens":{"total":9250,"input":50,"output":400,"reasoning":100,"cache":{"read":8000,"write":700}},"finish":"stop"}');
