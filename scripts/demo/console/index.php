<?php
// The demo console's entry script: the test stand-in's recorder, plus what the real
// console does with "cron update_state <uuid> node_status <0|1> ... cc_uuid <cc>":
// it writes the node's state into the tenant's "nodes" table, so the demo shows
// nodes coming back ONLINE (the daemon itself only ever writes OFFLINE).
require __DIR__ . '/record.php';

function demo_update_state(array $argv): void {
    if (($argv[2] ?? '') !== 'update_state' || count($argv) < 9) {
        return;
    }
    [$uuid, $status, $cc] = [$argv[3], $argv[5] === '1' ? 'ONLINE' : 'OFFLINE', $argv[8]];
    $main = getenv('DEMO_PG_MAIN');
    $conn = getenv('DEMO_PG');
    if (!$main || !$conn || !function_exists('pg_connect')) {
        return;
    }
    $db = @pg_connect("$conn dbname=$main");
    if (!$db) {
        return;
    }
    $row = pg_fetch_row(pg_query_params($db, 'SELECT tenant_name FROM tenant WHERE cc_uuid = $1', [$cc]));
    if ($row && $row[0] !== '__default__') {
        pg_close($db);
        $db = @pg_connect("$conn dbname=" . $row[0]);
        if (!$db) {
            return;
        }
    }
    $state = json_encode(['biz_type' => 'nodes', 'node_uuid' => $uuid, 'status' => $status, 'detail' => null,
        'maintenance' => 0, 'version' => '', 'kernel_version' => '', 'time' => time()], JSON_UNESCAPED_SLASHES);
    pg_query_params($db, 'UPDATE nodes SET state = $1 WHERE node_uuid = $2', [$state, $uuid]);
    pg_close($db);
}

demo_update_state($argv);
console_run('index.php', $argv);
