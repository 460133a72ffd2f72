-- One state update on a random key of 10,000, the statement UpdateStateColumn runs.
\set k random(1, 10000)
UPDATE "backup_rule" SET "state" = 'bench' WHERE "task_uuid" = (:k)::text;
