-- One tenant's console rows. psql variables: t (uuid prefix of this tenant),
-- node_a_port (a node that answers), node_b_port (a node that comes and goes),
-- off_port (nobody listens), sched_port, sched_pwd, sched_secret, sched_token
-- (the schedule server and its encrypted credentials).
-- Uuids follow "<t>-<what>"; scene.py scripts the peers' answers by the same names.

INSERT INTO res_obj VALUES
  (:'t' || '-node-a',   'steady',  0, 0, '127.0.0.1', :node_a_port, '127.0.0.1', 'x86', 1, 0, NULL, 1700000000, 'demo', 0),
  (:'t' || '-node-b',   'flappy',  0, 0, '127.0.0.1', :node_b_port, '127.0.0.1', 'x86', 1, 0, NULL, 1700000000, 'demo', 0),
  (:'t' || '-node-off', 'gone',    0, 0, '127.0.0.1', :off_port,    '127.0.0.1', 'x86', 1, 0, NULL, 1700000000, 'demo', 0),
  (:'t' || '-vp',       'vcenter', 1, 0, '127.0.0.1', 443,          NULL,        NULL,  0, 0, :'t' || '-node-a', 1700000000, 'demo', 0),
  (:'t' || '-anode',    'ia-node', 5, 0, '127.0.0.1', 0,            NULL,        NULL,  1, 0, NULL, 1700000000, 'demo', 0),
  (:'t' || '-adb',      'orders',  2, 7, '127.0.0.1', 5432,         NULL,        NULL,  0, 0, NULL, 1700000000, 'demo', 0);

INSERT INTO nodes VALUES
  (:'t' || '-node-a', 'steady', NULL),
  (:'t' || '-node-b', 'flappy', NULL),
  (:'t' || '-node-off', 'gone', NULL);

INSERT INTO backup_rule VALUES
  (:'t' || '-bk-a', 'grp-a', 0, 1, '[{"node_uuid":"' || :'t' || '-node-a","obj_uuid":"' || :'t' || '-node-a"}]', 'RUNNING', NULL),
  (:'t' || '-bk-b', 'grp-b', 0, 1, '[{"node_uuid":"' || :'t' || '-node-b","obj_uuid":"' || :'t' || '-node-b"}]', 'RUNNING', NULL),
  (:'t' || '-bk-off', 'grp-o', 0, 1, '[{"node_uuid":"' || :'t' || '-node-off","obj_uuid":"' || :'t' || '-node-off"}]', 'RUNNING', NULL);
INSERT INTO recovery_rule VALUES (:'t' || '-rc-a', 'grp-r', :'t' || '-node-a', 'IDLE', NULL);
INSERT INTO vp_platform VALUES (:'t' || '-vp', :'t' || '-node-a');
INSERT INTO vp_backup_rule VALUES (:'t' || '-vb', 'grp-v', 0, :'t' || '-vp', 'RUNNING', NULL);

INSERT INTO stream_rule VALUES
  (:'t' || '-srule', 'live', 3, 1, 'pg', :'t' || '-adb', :'t' || '-adb', :'t' || '-anode', 1700000100, 'demo', 1);

INSERT INTO schedule_svr VALUES ('127.0.0.1', :sched_port, 'demo-admin', :'sched_pwd');
INSERT INTO ip_token VALUES ('127.0.0.1', :sched_port, 5, 'svc', :'sched_secret', :'sched_token');
