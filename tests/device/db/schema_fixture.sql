-- The nine table texts of the main and bootstrap databases, one a line,
-- exactly as the program must create them (tabs are real tab characters).
CREATE TABLE IF NOT EXISTS test_key (id int)
CREATE TABLE if not exists `next_hop` (        `connection_id`	INTEGER PRIMARY KEY,        `next_send_hop`	INTEGER,        `next_recv_hop`	INTEGER,        `reserve1`	NUMERIC,        `reserve2`	NUMERIC,        `reserve3`	NUMERIC,        `reserve4`	NUMERIC,        `reserve5`	NUMERIC,        `raw`	BLOB        )
CREATE TABLE if not exists host_conn_key (conn_id INTEGER not null, key_name TEXT not null, key_type TEXT, key_value TEXT, last_expired_value TEXT, created INTEGER, updated INTEGER, PRIMARY KEY(conn_id, key_name))
CREATE TABLE if not exists host_config (host_id INTEGER not null, attr_name TEXT not null, attr_value TEXT, created INTEGER, updated INTEGER, PRIMARY KEY(host_id, attr_name))
CREATE TABLE if not exists host_conn (id INTEGER not null PRIMARY KEY, client_host_id INTEGER, server_host_id INTEGER, layer INTEGER, qos INTEGER, cipher_suite TEXT, created INTEGER, updated INTEGER)
CREATE TABLE if not exists property (attr_name TEXT not null PRIMARY KEY, attr_value TEXT, created INTEGER, updated INTEGER)
CREATE TABLE if not exists `policy_rule` (        `name` TEXT PRIMARY KEY,        `target_type` INTEGER,        `is_enabled` INTEGER,        `description` TEXT,        `created` INTEGER,        `updated` INTEGER,        `params` TEXT         )
CREATE TABLE if not exists `policy_set` (        `id` INTEGER UNIQUE,        `version` INTEGER         )
CREATE TABLE if not exists host_bootstrap (attr_name TEXT not null PRIMARY KEY, attr_value TEXT, created INTEGER, updated INTEGER)
