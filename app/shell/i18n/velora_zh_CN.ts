<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>velora</name>
    <message id="delayTest">
        <source>Delay test</source>
        <translation>延迟测试</translation>
    </message>
    <message id="scrollToSelected">
        <source>Scroll to selected</source>
        <translation>滚动到所选</translation>
    </message>
    <message id="showLess">
        <source>Collapse</source>
        <translation>收起</translation>
    </message>
    <message id="showMore">
        <source>Expand</source>
        <translation>展开</translation>
    </message>
    <message id="notSelectedTip">
        <source>The current proxy group cannot be selected</source>
        <translation>当前代理组无法选择</translation>
    </message>
    <message id="settings">
        <source>Settings</source>
        <translation>设置</translation>
    </message>
    <message id="style">
        <source>Style</source>
        <translation>样式</translation>
    </message>
    <message id="tab">
        <source>Tab</source>
        <translation>标签页</translation>
    </message>
    <message id="list">
        <source>List</source>
        <translation>列表</translation>
    </message>
    <message id="sort">
        <source>Sort</source>
        <translation>排序</translation>
    </message>
    <message id="defaultText">
        <source>Default</source>
        <translation>默认</translation>
    </message>
    <message id="delay">
        <source>Delay</source>
        <translation>延迟</translation>
    </message>
    <message id="name">
        <source>Name</source>
        <translation>名称</translation>
    </message>
    <message id="layout">
        <source>Layout</source>
        <translation>布局</translation>
    </message>
    <message id="loose">
        <source>Loose</source>
        <translation>宽松</translation>
    </message>
    <message id="standard">
        <source>Standard</source>
        <translation>标准</translation>
    </message>
    <message id="tight">
        <source>Tight</source>
        <translation>紧凑</translation>
    </message>
    <message id="size">
        <source>Size</source>
        <translation>尺寸</translation>
    </message>
    <message id="expand">
        <source>Standard</source>
        <translation>标准</translation>
    </message>
    <message id="shrink">
        <source>Compact</source>
        <translation>紧凑</translation>
    </message>
    <message id="min">
        <source>Minimal</source>
        <translation>最小</translation>
    </message>
    <message id="iconStyle">
        <source>Icon style</source>
        <translation>图标样式</translation>
    </message>
    <message id="none">
        <source>None</source>
        <translation>无</translation>
    </message>
    <message id="onlyIcon">
        <source>Icon only</source>
        <translation>仅图标</translation>
    </message>
    <message id="more">
        <source>More</source>
        <translation>更多</translation>
    </message>
    <message id="upload">
        <source>Upload</source>
        <translation>上传</translation>
    </message>
    <message id="sync">
        <source>Sync</source>
        <translation>同步</translation>
    </message>
    <message id="subscriptionInfo">
        <source>Subscription info</source>
        <translation>订阅信息</translation>
    </message>
    <message id="confirm">
        <source>Confirm</source>
        <translation>确定</translation>
    </message>
    <message id="tip">
        <source>Tip</source>
        <translation>提示</translation>
    </message>
    <message id="unknown">
        <source>Unknown</source>
        <translation>未知</translation>
    </message>
    <message id="justNow">
        <source>Just now</source>
        <translation>刚刚</translation>
    </message>
    <message id="authorizedAccount">
        <source>Account &amp; Plans</source>
        <translation>账户与套餐</translation>
    </message>
    <message id="refresh">
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message id="copySuccess">
        <source>Copied successfully</source>
        <translation>复制成功</translation>
    </message>
    <message id="referralRewardTenDays">
        <source>Receive 10 bonus days after a friend's first purchase</source>
        <translation>好友首次购买后可获赠 10 天</translation>
    </message>
    <message id="expireTime">
        <source>Expiration time</source>
        <translation>到期时间</translation>
    </message>
    <message id="availablePlans">
        <source>Available plans</source>
        <translation>可选套餐</translation>
    </message>
    <message id="offlineGraceActive">
        <source>Offline grace active</source>
        <translation>离线宽限期内</translation>
    </message>
    <message id="authorizationActive">
        <source>Authorization active</source>
        <translation>授权有效</translation>
    </message>
    <message id="contactSupport">
        <source>Contact support</source>
        <translation>联系客服</translation>
    </message>
    <message id="contactAdminToActivate">
        <source>After payment, return here to check your plan. Contact support if it does not update.</source>
        <translation>付款后请回到这里查看套餐。如未更新，请联系客服。</translation>
    </message>
    <message id="logout">
        <source>Log out</source>
        <translation>退出登录</translation>
    </message>
    <message id="days">
        <source>days</source>
        <translation>天</translation>
    </message>
    <message id="payWithAlipay">
        <source>Scan to pay</source>
        <translation>扫码支付</translation>
    </message>
    <message id="alipayScanTitle">
        <source>Pay with Alipay</source>
        <translation>支付宝支付</translation>
    </message>
    <message id="alipayScanTip">
        <source>Pay the selected amount, then select “I have paid”. Access starts after the administrator verifies the payment.</source>
        <translation>请支付所选金额，然后选择“我已支付”。管理员确认付款后即可开通服务。</translation>
    </message>
    <message id="paymentAccountLabel">
        <source>Account</source>
        <translation>账户</translation>
    </message>
    <message id="paymentOrderLabel">
        <source>Order</source>
        <translation>订单</translation>
    </message>
    <message id="cancel">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="paymentPaidButton">
        <source>I have paid</source>
        <translation>我已支付</translation>
    </message>
    <message id="paymentSubmitted">
        <source>Submitted. Waiting for payment verification.</source>
        <translation>已提交，等待付款确认。</translation>
    </message>
    <message id="paymentConfirmed">
        <source>Payment confirmed. Your plan has been activated or renewed automatically.</source>
        <translation>付款已确认，您的套餐已自动开通或续期。</translation>
    </message>
    <message id="paymentLaunchFailed">
        <source>Could not create or submit the order. Please try again.</source>
        <translation>无法创建或提交订单，请重试。</translation>
    </message>
    <message id="savePaymentQr">
        <source>Save QR code</source>
        <translation>保存二维码</translation>
    </message>
    <message id="paymentQrSaved">
        <source>Payment QR code saved.</source>
        <translation>付款二维码已保存。</translation>
    </message>
    <message id="paymentQrSaveFailed">
        <source>Unable to save the payment QR code. Try again.</source>
        <translation>无法保存付款二维码，请重试。</translation>
    </message>
    <message id="configSyncFailed">
        <source>Configuration sync failed</source>
        <translation>配置同步失败</translation>
    </message>
    <message id="retry">
        <source>Retry</source>
        <translation>重试</translation>
    </message>
    <message id="networkSpeed">
        <source>Network speed</source>
        <translation>网速</translation>
    </message>
    <message id="dashboard">
        <source>Dashboard</source>
        <translation>仪表盘</translation>
    </message>
    <message id="proxies">
        <source>Proxies</source>
        <translation>代理</translation>
    </message>
    <message id="close">
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message id="dismiss">
        <source>Dismiss</source>
        <translation>关闭</translation>
    </message>
    <message id="exitFullScreen">
        <source>Exit full screen</source>
        <translation>退出全屏</translation>
    </message>
    <message id="infiniteTime">
        <source>Never expires</source>
        <translation>永不过期</translation>
    </message>
    <message id="maximize">
        <source>Maximize</source>
        <translation>最大化</translation>
    </message>
    <message id="minimize">
        <source>Minimize</source>
        <translation>最小化</translation>
    </message>
    <message id="pinWindow">
        <source>Pin window</source>
        <translation>置顶窗口</translation>
    </message>
    <message id="totalTraffic">
        <source>Total traffic</source>
        <translation>总流量</translation>
    </message>
    <message id="trafficUsage">
        <source>Traffic usage</source>
        <translation>流量使用</translation>
    </message>
    <message id="unmaximize">
        <source>Restore down</source>
        <translation>向下还原</translation>
    </message>
    <message id="unpinWindow">
        <source>Unpin window</source>
        <translation>取消置顶</translation>
    </message>
    <message id="usedTraffic">
        <source>Used traffic</source>
        <translation>已用流量</translation>
    </message>
    <message id="login">
        <source>Sign in</source>
        <translation>登录</translation>
    </message>
    <message id="register">
        <source>Create account</source>
        <translation>注册账户</translation>
    </message>
    <message id="loginTip">
        <source>Sign in with your account to use the service.</source>
        <translation>使用您的账户登录以使用服务。</translation>
    </message>
    <message id="username">
        <source>User name</source>
        <translation>用户名</translation>
    </message>
    <message id="password">
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message id="inviteCode">
        <source>Invite code</source>
        <translation>邀请码</translation>
    </message>
    <message id="haveAccount">
        <source>I have an account</source>
        <translation>我已有账户</translation>
    </message>
    <message id="createAccount">
        <source>Create an account</source>
        <translation>创建账户</translation>
    </message>
    <message id="forgotPassword">
        <source>Forgot password</source>
        <translation>忘记密码</translation>
    </message>
    <message id="newPassword">
        <source>New password</source>
        <translation>新密码</translation>
    </message>
    <message id="confirmPassword">
        <source>Repeat the new password</source>
        <translation>再次输入新密码</translation>
    </message>
    <message id="passwordMismatch">
        <source>The passwords do not match.</source>
        <translation>两次输入的密码不一致。</translation>
    </message>
    <message id="notAvailable">
        <source>not available in this version</source>
        <translation>此版本不可用</translation>
    </message>
    <message id="authorizationRequired">
        <source>Purchase and activate a plan first</source>
        <translation>请先购买并开通套餐</translation>
    </message>
    <message id="start">
        <source>Start</source>
        <translation>启动</translation>
    </message>
    <message id="stop">
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message id="cacheCorrupt">
        <source>The stored settings are damaged. Clear them and restart?</source>
        <translation>已保存的设置已损坏。是否清除并重新启动？</translation>
    </message>
    <message id="disclaimer">
        <source>Disclaimer</source>
        <translation>免责声明</translation>
    </message>
    <message id="disclaimerDesc">
        <source>This software is provided as is. Use it only where the law allows it.</source>
        <translation>本软件按原样提供。请仅在法律允许的情况下使用。</translation>
    </message>
    <message id="exit">
        <source>Exit</source>
        <translation>退出</translation>
    </message>
    <message id="agree">
        <source>Agree</source>
        <translation>同意</translation>
    </message>
    <message id="inviteInvalid">
        <source>The invite code is not valid.</source>
        <translation>邀请码无效。</translation>
    </message>
    <message id="usernameTaken">
        <source>This user name is taken.</source>
        <translation>该用户名已被使用。</translation>
    </message>
    <message id="deviceMismatch">
        <source>This account is in use on another device.</source>
        <translation>该账户正在其他设备上使用。</translation>
    </message>
    <message id="invalidCredentials">
        <source>Wrong user name or password.</source>
        <translation>用户名或密码错误。</translation>
    </message>
    <message id="accountLocked">
        <source>The account is locked. Try again later.</source>
        <translation>账户已锁定，请稍后再试。</translation>
    </message>
    <message id="deviceResetRequired">
        <source>This account must be reset for a new device. Contact support.</source>
        <translation>该账户需要重置后才能在新设备上使用，请联系客服。</translation>
    </message>
    <message id="passwordResetRateLimited">
        <source>Too many attempts. Try again later.</source>
        <translation>尝试次数过多，请稍后再试。</translation>
    </message>
    <message id="waitingAuthorizationTip">
        <source>Choose a plan and complete payment to activate the service.</source>
        <translation>请选择套餐并完成付款以开通服务。</translation>
    </message>
    <message id="accountDisabled">
        <source>This account is disabled.</source>
        <translation>该账户已被停用。</translation>
    </message>
    <message id="authorizationExpired">
        <source>Your plan has expired.</source>
        <translation>您的套餐已到期。</translation>
    </message>
    <message id="offlineGraceExpired">
        <source>The service could not be reached for too long. Connect to the network and sign in again.</source>
        <translation>无法连接服务的时间过长。请连接网络后重新登录。</translation>
    </message>
    <message id="paymentPendingOrder">
        <source>An order is already waiting for payment.</source>
        <translation>已有一个订单正在等待付款。</translation>
    </message>
    <message id="networkError">
        <source>The service cannot be reached. Check the network.</source>
        <translation>无法连接服务，请检查网络。</translation>
    </message>
    <message id="testUrlUnresolved">
        <source>Cannot resolve %1</source>
        <translation>无法解析 %1</translation>
    </message>
    <message id="changeProxyFailedTip">
        <source>Failed to switch proxy; the previous selection has been restored</source>
        <translation>切换代理失败，已恢复之前的选择</translation>
    </message>
    <message id="databaseWriteFailedTip">
        <source>Failed to save the change; it has been rolled back</source>
        <translation>更改保存失败，已撤销</translation>
    </message>
    <message id="answerLost">
        <source>The connection to the service ended before its answer came, so the request may have been carried out. Check before you try again.</source>
        <translation>与服务的连接在收到答复前中断，该请求可能已经生效。请先确认，再重试。</translation>
    </message>
    <message id="registrationUnconfirmed">
        <source>The registration is not confirmed yet.</source>
        <translation>注册尚未确认。</translation>
    </message>
    <message id="paymentMonitorOffline">
        <source>Payments cannot be checked right now.</source>
        <translation>暂时无法核对付款。</translation>
    </message>
    <message id="paymentBusy">
        <source>A payment is already being processed.</source>
        <translation>已有一笔付款正在处理中。</translation>
    </message>
    <message id="paymentClientUpdateRequired">
        <source>Update the application to pay.</source>
        <translation>请更新应用后再付款。</translation>
    </message>
    <message id="supportMessage">
        <source>Message</source>
        <translation>消息</translation>
    </message>
    <message id="supportContactName">
        <source>Your name or contact</source>
        <translation>您的称呼或联系方式</translation>
    </message>
    <message id="supportSend">
        <source>Send</source>
        <translation>发送</translation>
    </message>
    <message id="supportEmpty">
        <source>No messages yet. Write to us and we will answer here.</source>
        <translation>暂无消息。给我们留言，我们会在这里回复。</translation>
    </message>
    <message id="supportLoading">
        <source>Loading messages…</source>
        <translation>正在加载消息…</translation>
    </message>
    <message id="supportLoadFailed">
        <source>Could not load the support messages.</source>
        <translation>无法加载客服消息。</translation>
    </message>
    <message id="supportSendFailed">
        <source>Could not send the message.</source>
        <translation>无法发送消息。</translation>
    </message>
    <message id="providers">
        <source>Providers</source>
        <translation>提供者</translation>
    </message>
    <message id="show">
        <source>Show</source>
        <translation>显示</translation>
    </message>
    <message id="rule">
        <source>Rule</source>
        <translation>规则</translation>
    </message>
    <message id="global">
        <source>Global</source>
        <translation>全局</translation>
    </message>
    <message id="direct">
        <source>Direct</source>
        <translation>直连</translation>
    </message>
    <message id="helperCorruptTip">
        <source>Helper service unavailable; TUN mode cannot be enabled. Reinstall Velora to restore it.</source>
        <translation>辅助服务不可用，无法开启 TUN 模式。请重新安装 Velora 以恢复。</translation>
    </message>
    <message id="tun">
        <source>TUN</source>
        <translation>TUN</translation>
    </message>
    <message id="systemProxy">
        <source>System proxy</source>
        <translation>系统代理</translation>
    </message>
    <message id="autoLaunch">
        <source>Auto launch</source>
        <translation>开机自启</translation>
    </message>
    <message id="copyEnvVar">
        <source>Copy environment variables</source>
        <translation>复制环境变量</translation>
    </message>
    <message id="proxiesCount" numerus="yes">
        <source>%n proxies</source>
        <translation>
            <numerusform>%n 个代理</numerusform>
        </translation>
    </message>
    <message id="rulesCount" numerus="yes">
        <source>%n rules</source>
        <translation>
            <numerusform>%n 条规则</numerusform>
        </translation>
    </message>
    <message id="minutesAgo" numerus="yes">
        <source>%n minutes ago</source>
        <translation>
            <numerusform>%n 分钟前</numerusform>
        </translation>
    </message>
    <message id="hoursAgo" numerus="yes">
        <source>%n hours ago</source>
        <translation>
            <numerusform>%n 小时前</numerusform>
        </translation>
    </message>
    <message id="daysAgo" numerus="yes">
        <source>%n days ago</source>
        <translation>
            <numerusform>%n 天前</numerusform>
        </translation>
    </message>
    <message id="monthsAgo" numerus="yes">
        <source>%n months ago</source>
        <translation>
            <numerusform>%n 个月前</numerusform>
        </translation>
    </message>
    <message id="yearsAgo" numerus="yes">
        <source>%n years ago</source>
        <translation>
            <numerusform>%n 年前</numerusform>
        </translation>
    </message>
    <message id="registerTip">
        <source>Create an account with the invite code you were given.</source>
        <translation>使用您获得的邀请码创建账户。</translation>
    </message>
    <message id="stillRunningInTray">
        <source>Velora is still running in the tray. To quit it, choose Exit in the menu of its tray icon.</source>
        <translation>Velora 仍在系统托盘中运行。要退出，请在托盘图标的菜单中选择“退出”。</translation>
    </message>
    <message id="coreLost">
        <source>The proxy component stopped unexpectedly, so the proxy is off and the system proxy setting was cleared. Press Start to start it again.</source>
        <translation>代理组件意外停止，代理已关闭，系统代理设置已清除。按“启动”可重新启动。</translation>
    </message>
    <message id="sessionNotRemembered">
        <source>The system keychain cannot be reached, so this sign-in will not be remembered after the program closes, and each start signs in as a new device.</source>
        <translation>无法访问系统钥匙串，本次登录在程序关闭后不会被记住，每次启动都会作为新设备登录。</translation>
    </message>
    <message id="dataDirUnavailable">
        <source>Velora cannot use its data folder %1: %2. Make the folder writable and start Velora again.</source>
        <translation>Velora 无法使用其数据文件夹 %1：%2。请让该文件夹可写，然后重新启动 Velora。</translation>
    </message>
    <message id="coreStartFailed">
        <source>The proxy component could not be started. Reinstalling Velora may help; the log file %1 has the details.</source>
        <translation>代理组件无法启动。重新安装 Velora 可能会有帮助；详细信息见日志文件 %1。</translation>
    </message>
    <message id="coreBlockedBySmartAppControlTip">
        <source>The system's reputation-based application control (Smart App Control) blocked the proxy component. Allow Velora there, or turn the control off, then start again.</source>
        <translation>系统基于信誉的应用控制（智能应用控制）阻止了代理组件。请在其中允许 Velora，或关闭该控制，然后重新启动。</translation>
    </message>
    <message id="coreBlockedByPolicyTip">
        <source>A system policy blocked the proxy component (error %1). Ask the administrator of this computer to allow Velora, then start again.</source>
        <translation>系统策略阻止了代理组件（错误 %1）。请让这台电脑的管理员允许 Velora，然后重新启动。</translation>
    </message>
    <message id="coreNotResponding">
        <source>The proxy component is not responding. Try again; the log file %1 has the details.</source>
        <translation>代理组件没有响应。请重试；详细信息见日志文件 %1。</translation>
    </message>
    <message id="profileFetchFailed">
        <source>The configuration could not be downloaded from the account service. Check the network and try again.</source>
        <translation>无法从账户服务下载配置。请检查网络后重试。</translation>
    </message>
    <message id="openPaymentPage">
        <source>Open the payment page</source>
        <translation>打开付款页面</translation>
    </message>
    <message id="geoDataMissing">
        <source>The profile needs the geographic database %1, which could not be downloaded: check the network, or copy the file into %2, then start again.</source>
        <translation>配置需要地理数据库 %1，但无法下载：请检查网络，或把该文件复制到 %2，然后重新启动。</translation>
    </message>
    <message id="portInUse">
        <source>The proxy could not start: port %1 is in use by another program. Close that program, then start the proxy again.</source>
        <translation>代理无法启动：端口 %1 已被其他程序占用。请关闭该程序，然后重新启动代理。</translation>
    </message>
    <message id="listenersNotStarted">
        <source>Some listeners of the profile could not start; the proxy runs without them: %1</source>
        <translation>配置中的部分监听器无法启动，代理在没有它们的情况下运行：%1</translation>
    </message>
    <message id="sessionEndedTip">
        <source>The service no longer knows this session. Sign in again to go on.</source>
        <translation>服务已不再识别此会话。请重新登录后继续。</translation>
    </message>
    <message id="signInAgain">
        <source>Sign in again</source>
        <translation>重新登录</translation>
    </message>
    <message id="profileUnreadable">
        <source>The configuration from the account service could not be read. Contact support; the log file %1 has the details.</source>
        <translation>无法读取账户服务提供的配置。请联系客服；详细信息见日志文件 %1。</translation>
    </message>
    <message id="tunNeedsHelper">
        <source>TUN needs the helper service, which could not be started, so TUN is off. Choose TUN in the tray again to retry.</source>
        <translation>TUN 需要助手服务，但它无法启动，因此 TUN 已关闭。请在托盘中再次选择 TUN 重试。</translation>
    </message>
    <message id="signingIn">
        <source>Signing in…</source>
        <translation>正在登录…</translation>
    </message>
    <message id="registering">
        <source>Creating the account…</source>
        <translation>正在创建账户…</translation>
    </message>
</context>
</TS>
