from django.contrib import admin
from django.contrib.auth.views import LogoutView
from django.urls import path

from . import api, views
from .admin import staff_site

urlpatterns = [
    path("site-admin/", admin.site.urls),
    path("staff-admin/", staff_site.urls),
    path("whoami/", views.whoami),
    path("late/", views.late),
    path("awhoami/", views.awhoami),
    path("health/", views.health),
    path("health/live", views.health),
    path("healthz", views.health),
    path("fail/<str:kind>/", views.fail),
    path("login/", views.login_view),
    path("alogin/", views.alogin_view),
    path("logout/", LogoutView.as_view(next_page="/health/")),
    path("signout/", views.logout_view),
    path("asignout/", views.alogout_view),
    path("private/", views.private),
    path("aprivate/", views.aprivate),
    path("can/<str:perm>/", views.can),
    path("acan/<str:perm>/", views.acan),
    path("doc/<slug:slug>/", views.doc),
    path("adoc/<slug:slug>/", views.adoc),
    path("keyed/", views.keyed),
    path("akeyed/", views.akeyed),
    path("agent/inbox/", views.agent_inbox),
    path("agent/typed/", views.agent_typed),
    path("edit/<slug:slug>/", views.EditorView.as_view()),
    path("keyed-view/", views.KeyedView.as_view()),
    path("misnamed/", views.MisnamedView.as_view()),
    path("amisnamed/", views.AsyncMisnamedView.as_view()),
    path("chain/", views.ChainView.as_view()),
    path("echo/", views.echo),
    path("read-in/<str:kind>/", views.read_in_thread),
    path("aread-in/<str:kind>/", views.aread_in_thread),
    path("pool-owner/", views.pool_owner),
    path("api/documents/", api.Documents.as_view()),
    path("api/all-documents/", api.AllDocuments.as_view()),
    path("api/failing/", api.Failing.as_view()),
    path("api/signin/", api.SignIn.as_view()),
    path("api/reports/", api.Reports.as_view()),
    path("api/inbox/", api.Inbox.as_view()),
    path("api/typed/", api.Typed.as_view()),
    path("api/throttled/", api.Throttled.as_view()),
    path("api/middleware/key/", api.MiddlewareKey.as_view()),
    path("api/middleware/session/", api.MiddlewareSession.as_view()),
    path("api/middleware/agent/", api.MiddlewareAgent.as_view()),
    path("api/decorated/session/", api.decorated_session),
    path("api/decorated/key/", api.decorated_key),
    path("api/decorated/agent/", api.decorated_agent),
    path("api/mixed/session/", api.MixedSession.as_view()),
    path("api/mixed/key/", api.MixedKey.as_view()),
    path("api/mixed/agent/", api.MixedAgent.as_view()),
    *(path(f"async/{name}/", views.async_view(name).as_view()) for name in views.ASYNC_VIEWS),
    *(
        path("mixed/{}/{}/{}/{}/".format(*key), views.mixed_view(*key).as_view())
        for key in views.MIXED_VIEWS
    ),
]
