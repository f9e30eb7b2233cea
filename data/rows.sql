-- Reference rows of the delivered database: the workload classes with their
-- profiles, the group of every setting the profile library uses, the data
-- collection templates and the tuning rules. Applied after schema.sql to an
-- empty database.

BEGIN TRANSACTION;

-- Workload classes and the profiles that make them up; none is active until
-- the first activation.
INSERT INTO class_profile (class, profile_type, active) VALUES
  ('default',     'default-balanced',    0),
  ('web',         'web-http',            0),
  ('database',    'database-oltp',       0),
  ('bigdata',     'bigdata-batch',       0),
  ('hpc',         'hpc-compute',         0),
  ('low_latency', 'network-low-latency', 0);

-- Applications of each class and the resource that limits them; the delivered
-- classes cannot be deleted.
INSERT INTO class_apps (class, apps, resource_limit, deletable) VALUES
  ('default',     'mixed or unknown services',                                 '',        0),
  ('web',         'http servers, reverse proxies, api gateways',               'network', 0),
  ('database',    'relational and key-value databases with transactions',      'io',      0),
  ('bigdata',     'batch analytics, distributed file systems, map-reduce jobs', 'io',      0),
  ('hpc',         'mpi and openmp simulations, numerical solvers',             'cpu',     0),
  ('low_latency', 'messaging, market data, request-response services',         'network', 0);

-- The group of every setting of the profile library. Activation applies the
-- groups in byte order of their names, one progress record per group.
INSERT INTO tuned_item (id, property, item) VALUES
  ( 1, 'kernel.sched_autogroup_enabled',                'cpu'),
  ( 2, 'kernel.timer_migration',                        'cpu'),
  ( 3, 'vm.stat_interval',                              'cpu'),
  ( 4, 'fs.inotify.max_user_instances',                 'kernel'),
  ( 5, 'vm.swappiness',                                 'memory'),
  ( 6, 'vm.zone_reclaim_mode',                          'memory'),
  ( 7, 'vm.max_map_count',                              'memory'),
  ( 8, 'vm.vfs_cache_pressure',                         'memory'),
  ( 9, 'kernel.numa_balancing',                         'memory'),
  (10, '/sys/kernel/mm/transparent_hugepage/enabled',   'memory'),
  (11, '/sys/kernel/mm/transparent_hugepage/defrag',    'memory'),
  (12, 'vm.dirty_background_ratio',                     'storage'),
  (13, 'vm.dirty_ratio',                                'storage'),
  (14, 'fs.aio-max-nr',                                 'storage'),
  (15, 'net.ipv4.tcp_mtu_probing',                      'network'),
  (16, 'net.core.rmem_max',                             'network'),
  (17, 'net.core.wmem_max',                             'network'),
  (18, 'net.ipv4.tcp_rmem',                             'network'),
  (19, 'net.ipv4.tcp_wmem',                             'network'),
  (20, 'net.core.netdev_max_backlog',                   'network'),
  (21, 'net.core.default_qdisc',                        'network'),
  (22, 'net.core.somaxconn',                            'network'),
  (23, 'net.ipv4.tcp_max_syn_backlog',                  'network'),
  (24, 'net.ipv4.ip_local_port_range',                  'network'),
  (25, 'net.ipv4.tcp_tw_reuse',                         'network'),
  (26, 'net.ipv4.tcp_fin_timeout',                      'network'),
  (27, 'net.ipv4.tcp_slow_start_after_idle',            'network'),
  (28, 'net.ipv4.tcp_fastopen',                         'network'),
  (29, 'net.ipv4.tcp_keepalive_time',                   'network'),
  (30, 'net.ipv4.tcp_keepalive_intvl',                  'network'),
  (31, 'net.ipv4.tcp_keepalive_probes',                 'network'),
  (32, 'net.core.busy_read',                            'network'),
  (33, 'net.core.busy_poll',                            'network'),
  (34, 'net.ipv4.tcp_autocorking',                      'network');

-- What one workload collection samples: one column per field, one sample a
-- second. {network} is filled from [system] of orveld.cnf; when it is empty
-- every interface but the loopback is counted.
INSERT INTO collection (id, name, module, purpose, metrics) VALUES
  (1, 'cpu_stat',     'CPU',     'STAT',   '--interval=1;usr;sys;iowait;irq;soft;idle;util;cutil'),
  (2, 'mem_stat',     'MEM',     'STAT',   '--interval=1;util;avail;cached;swapused'),
  (3, 'mem_vmstat',   'MEM',     'VMSTAT', '--interval=1;procs.r;procs.b;swap.si;swap.so;io.bi;io.bo;system.in;system.cs'),
  (4, 'net_stat',     'NET',     'STAT',   '--interval=1;--nic={network};rxpcks;txpcks;rxkBs;txkBs;errs;ifutil'),
  (5, 'storage_stat', 'STORAGE', 'STAT',   '--interval=1;rs;ws;rMBs;wMBs;r_await;w_await;aqu-sz;util'),
  (6, 'sys_ldavg',    'SYS',     'LDAVG',  '--interval=1;runq-sz;plist-sz;ldavg-1'),
  (7, 'sys_tasks',    'SYS',     'TASKS',  '--interval=1;procs;cswchs');

-- Rules run after an analysis has applied the class profile: a monitor query,
-- a condition over its reply and two setting lists. Each action sets keys of
-- the class's profile; the opposite action puts back the profile's values.
INSERT INTO rule_tuned (id, name, class, expression, action, opposite_action, monitor, field) VALUES
  -- Slow writes: start background writeback earlier and throttle writers sooner.
  (1, 'write-latency', 'default', 'w_await > 50 AND wMBs > 1',
      'vm.dirty_background_ratio=5,vm.dirty_ratio=10',
      'vm.dirty_background_ratio=10,vm.dirty_ratio=20',
      'storage.stat', 'w_await,wMBs'),
  -- A high packet rate overruns the per-CPU receive backlog first.
  (2, 'receive-backlog', 'web', 'rxpcks > 100000',
      'net.core.netdev_max_backlog=65536',
      'net.core.netdev_max_backlog=16384',
      'net.stat', 'rxpcks'),
  -- Commits wait on the disk: keep the dirty set small so a flush is short.
  (3, 'commit-latency', 'database', 'w_await > 20 OR `aqu-sz` > 4',
      'vm.dirty_background_ratio=1,vm.dirty_ratio=5',
      'vm.dirty_background_ratio=3,vm.dirty_ratio=10',
      'storage.stat', 'w_await,aqu-sz'),
  -- Memory is short: reclaim dentry and inode caches as readily as page cache.
  (4, 'memory-pressure', 'bigdata', 'util > 90',
      'vm.vfs_cache_pressure=100',
      'vm.vfs_cache_pressure=50',
      'mem.stat', 'util'),
  -- Much kernel time on a compute node is often compaction for huge pages:
  -- stop faults from compacting memory synchronously.
  (5, 'compaction-stalls', 'hpc', 'sys > 20 AND util > 80',
      '/sys/kernel/mm/transparent_hugepage/defrag=never',
      '/sys/kernel/mm/transparent_hugepage/defrag=madvise',
      'cpu.stat', 'sys,util'),
  -- Busy polling spins on CPUs the application needs once they run out.
  (6, 'busy-poll-cpu', 'low_latency', 'idle < 10',
      'net.core.busy_read=0,net.core.busy_poll=0',
      'net.core.busy_read=50,net.core.busy_poll=50',
      'cpu.stat', 'idle');

COMMIT;
